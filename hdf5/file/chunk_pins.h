// ChunkPins: the decoded chunks kept outside the budget and the slot limit for reads known to come. A read
// plan pins each chunk it will read with the number of its reads; a pass that comes back to its chunks opens
// a hold. Either keeps every chunk it covers in the held table until the last use or the release. Not
// locked itself: ChunkCache guards it with the mutex that guards its LRU and its decoders, so that a look
// finds a chunk either held or in the budget, never neither while it moves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "hdf5/file/chunk_key.h"

namespace hdf5 {

// What a caller learns of a file's decoded-chunk cache while the file is open: the most bytes of decoded
// chunks pinned or held at once, over the file's life (what tests bound a read plan's holding by).
struct ChunkCacheWatch {
  std::atomic<uint64_t> held_peak{0};
};

class ChunkPins {
 public:
  explicit ChunkPins(std::shared_ptr<ChunkCacheWatch> watch = nullptr) : watch_(std::move(watch)) {}
  ChunkPins(const ChunkPins&) = delete;
  ChunkPins& operator=(const ChunkPins&) = delete;

  // Pinning: `uses` more reads of `key` to come (none: nothing changes).
  void pin(const ChunkKey& key, uint64_t uses) {
    if (uses != 0) pins_[key] += uses;
  }
  // `uses` reads of `key` are over (all, when more). When none is left and no hold is open, the chunk
  // leaves the table: its bytes are returned, for the caller to drop once its lock is let go of (their
  // deleter may give their buffer back to a pool).
  SharedBytes unpin(const ChunkKey& key, uint64_t uses);
  bool pinned(const ChunkKey& key) const { return pins_.count(key) != 0; }
  size_t pinned_count() const { return pins_.size(); }

  // Holding: while at least one hold is open, every chunk kept here stays until it is released or the last
  // hold closes.
  void open_hold() { ++holds_; }
  // The last close lets go of every held chunk that no pin keeps, into `gone` for the caller to drop once
  // its lock is let go of. Returns whether it was the last.
  bool close_hold(std::vector<SharedBytes>& gone);
  // Lets go of the held chunks of `dataset` that end at or before ends[i] on every axis i that `ends`
  // names (axes beyond it are not constrained; UINT64_MAX constrains nothing).
  void release(uint64_t dataset, std::span<const uint64_t> ends);

  // Whether a chunk decoded or found now is to be held: a hold is open or the chunk is pinned.
  bool keeps(const ChunkKey& key) const { return holds_ != 0 || pinned(key); }
  // The held bytes of `key`, or null.
  const SharedBytes* find(const ChunkKey& key) const {
    auto held = held_.find(key);
    return held == held_.end() ? nullptr : &held->second.bytes;
  }
  // Holds `bytes` for `key` if keeps(key) and it is not held yet; `extents` (the chunk's dimensions) are
  // what release compares with its ends.
  void keep(const ChunkKey& key, const SharedBytes& bytes, std::span<const uint64_t> extents);

  size_t held_count() const { return held_.size(); }
  uint64_t held_bytes() const { return held_bytes_; }
  // The most bytes held at once since the table was made.
  uint64_t held_bytes_peak() const { return held_peak_; }

 private:
  struct Held {
    SharedBytes bytes;
    SmallCoords extents;
  };

  size_t holds_ = 0;
  std::unordered_map<ChunkKey, uint64_t, ChunkKeyHash> pins_;
  std::unordered_map<ChunkKey, Held, ChunkKeyHash> held_;
  uint64_t held_bytes_ = 0;
  uint64_t held_peak_ = 0;
  std::shared_ptr<ChunkCacheWatch> watch_;
};

}  // namespace hdf5
