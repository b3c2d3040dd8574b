// DecodedChunkLru: the decoded chunks a file keeps for reads to come, least recently used first out, within
// a slot limit and a byte budget. Not locked itself: ChunkCache guards it with its one mutex, so a hit costs
// that lock, one hash lookup and a reference count.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "hdf5/file/chunk_key.h"
#include "hdf5/file/options.h"

namespace hdf5::detail {

class DecodedChunkLru {
 public:
  // `slots` 0 means kDefaultChunkCacheSlots; `bytes_max` 0 keeps nothing.
  DecodedChunkLru(uint64_t slots, uint64_t bytes_max);
  DecodedChunkLru(const DecodedChunkLru&) = delete;
  DecodedChunkLru& operator=(const DecodedChunkLru&) = delete;

  // The bytes kept for `key`, now the most recently used, or null.
  const SharedBytes* find(const ChunkKey& key) {
    auto hit = entries_.find(key);
    if (hit == entries_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, hit->second);
    return &hit->second->bytes;
  }

  // Keeps `bytes` for `key` as the most recently used, first letting the least recently used go until they
  // fit the budget, and one more when every slot is taken; bytes already kept for the key are replaced.
  // Bytes longer than the budget (any, when it is 0) are not kept and cost nothing kept already. Returns
  // whether they were kept.
  bool put(const ChunkKey& key, const SharedBytes& bytes);

  bool contains(const ChunkKey& key) const { return entries_.count(key) != 0; }
  size_t size() const { return entries_.size(); }
  uint64_t bytes_used() const { return bytes_used_; }
  uint64_t bytes_max() const { return bytes_max_; }
  uint64_t slots() const { return slots_; }

 private:
  struct Entry {
    ChunkKey key;
    SharedBytes bytes;
  };
  using List = std::list<Entry>;  // front: most recently used

  void evict_last();

  const uint64_t slots_;
  const uint64_t bytes_max_;
  List lru_;
  std::unordered_map<ChunkKey, List::iterator, ChunkKeyHash> entries_;
  uint64_t bytes_used_ = 0;
};

}  // namespace hdf5::detail
