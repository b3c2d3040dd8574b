#include "hdf5/chunk_index/location_cache.h"

namespace hdf5 {

std::shared_ptr<const std::vector<ChunkLocation>> ChunkLocationCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  }
  return nullptr;
}

void ChunkLocationCache::insert(const Key& key, std::shared_ptr<const std::vector<ChunkLocation>> list) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      it->second = std::move(list);
      lru_.splice(lru_.begin(), lru_, it);
      return;
    }
  }
  if (lru_.size() >= kCapacity) lru_.pop_back();
  lru_.emplace_front(key, std::move(list));
}

size_t ChunkLocationCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

std::shared_ptr<const std::vector<ChunkLocation>> ChunkLocationCache::whole() const {
  std::lock_guard<std::mutex> lock(mu_);
  return whole_;
}

std::shared_ptr<const std::vector<ChunkLocation>> ChunkLocationCache::offer_whole(
    std::shared_ptr<const std::vector<ChunkLocation>> list) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!whole_) whole_ = std::move(list);
  return whole_;
}

}  // namespace hdf5
