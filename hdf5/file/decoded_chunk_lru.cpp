/*
 * Bounds the kept chunks by bytes and by slots, using a recency list that owns the entries and a
 * hash map of iterators into it; the two change together.
 */
#include "hdf5/file/decoded_chunk_lru.h"

#include <algorithm>

namespace hdf5::detail {

DecodedChunkLru::DecodedChunkLru(uint64_t slots, uint64_t bytes_max)
    : slots_(slots == 0 ? kDefaultChunkCacheSlots : slots), bytes_max_(bytes_max) {
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(slots_, 1u << 16)));
}

// The list must not be empty. The map entry goes first, since `victim` refers into the node that
// `pop_back` destroys.
void DecodedChunkLru::evict_last() {
  const Entry& victim = lru_.back();
  const uint64_t n = victim.bytes->size();
  bytes_used_ = bytes_used_ > n ? bytes_used_ - n : 0;
  entries_.erase(victim.key);
  lru_.pop_back();
}

bool DecodedChunkLru::put(const ChunkKey& key, const SharedBytes& bytes) {
  const uint64_t n = bytes->size();
  if (bytes_max_ == 0 || n > bytes_max_) return false;
  while (bytes_max_ < bytes_used_ + n && !lru_.empty()) evict_last();
  // Looked up only after the evictions above, which may have removed this key's own entry.
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const uint64_t old = it->second->bytes->size();
    bytes_used_ = bytes_used_ > old ? bytes_used_ - old : 0;
    bytes_used_ += n;
    it->second->bytes = bytes;
    lru_.splice(lru_.begin(), lru_, it->second);
    return true;
  }
  bytes_used_ += n;
  if (entries_.size() >= slots_ && !lru_.empty()) evict_last();
  lru_.push_front(Entry{key, bytes});
  entries_.emplace(key, lru_.begin());
  return true;
}

}  // namespace hdf5::detail
