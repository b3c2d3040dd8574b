// ChunkPins: the decoded chunks kept outside the budget and the slot limit for reads known to come. A read
// plan pins each chunk it will read with the number of its reads; a pinned chunk stays in the held table
// until its last use. Not locked itself: ChunkCache guards it with the mutex that guards its LRU and its decoders, so that a look
// finds a chunk either held or in the budget, never neither while it moves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hdf5/file/chunk_key.h"
#include "hdf5/file/options.h"

namespace hdf5::detail {

class ChunkPins {
 public:
  explicit ChunkPins(std::shared_ptr<ChunkCacheWatch> watch = nullptr) : watch_(std::move(watch)) {}
  ChunkPins(const ChunkPins&) = delete;
  ChunkPins& operator=(const ChunkPins&) = delete;

  // Pinning: `uses` more reads of `key` to come (none: nothing changes).
  void pin(const ChunkKey& key, uint64_t uses) {
    if (uses != 0) pins_[key] += uses;
  }
  // `uses` reads of `key` are over (all, when more). When none is left, the chunk leaves the table: its bytes are returned, for the caller to drop once its lock is let go of (their
  // deleter may give their buffer back to a pool).
  SharedBytes unpin(const ChunkKey& key, uint64_t uses);
  bool pinned(const ChunkKey& key) const { return pins_.count(key) != 0; }
  size_t pinned_count() const { return pins_.size(); }

  // Whether a chunk decoded or found now is to be held: it is pinned.
  bool keeps(const ChunkKey& key) const { return pinned(key); }
  // The held bytes of `key`, or null.
  const SharedBytes* find(const ChunkKey& key) const {
    auto held = held_.find(key);
    return held == held_.end() ? nullptr : &held->second;
  }
  // Holds `bytes` for `key` if keeps(key) and it is not held yet.
  void keep(const ChunkKey& key, const SharedBytes& bytes);

  size_t held_count() const { return held_.size(); }
  uint64_t held_bytes() const { return held_bytes_; }
  // The most bytes held at once since the table was made.
  uint64_t held_bytes_peak() const { return held_peak_; }

 private:
  std::unordered_map<ChunkKey, uint64_t, ChunkKeyHash> pins_;
  std::unordered_map<ChunkKey, SharedBytes, ChunkKeyHash> held_;
  uint64_t held_bytes_ = 0;
  uint64_t held_peak_ = 0;
  std::shared_ptr<ChunkCacheWatch> watch_;
};

}  // namespace hdf5::detail
