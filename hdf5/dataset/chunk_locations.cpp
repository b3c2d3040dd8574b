// A dataset's chunk locations, listed by its chunk index once per window (the 32 windows read most
// recently are kept) and once for the whole dataset.
#include <mutex>

#include "hdf5/dataset/dataset.h"

namespace hdf5 {

std::shared_ptr<const LocationList> ChunkLocationCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  }
  return nullptr;
}

void ChunkLocationCache::insert(const Key& key, std::shared_ptr<const LocationList> list) {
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

Result<LocationList> Dataset::chunk_locations(uint64_t index_address, std::span<const uint32_t> chunk_dims,
                                              const ChunkIndexKind* index, const ChunkRequest& request) const {
  ChunkLocationCache::Key key;
  if (request.window) {
    key = {index_address, SmallCoords(request.window->first), SmallCoords(request.window->last)};
    if (auto hit = location_cache->find(key)) return LocationList(*hit);
  } else if (auto all = all_locations->get()) {
    return LocationList(*all);
  }
  ASSIGN_OR_RETURN(LocationList list, list_chunks(IndexSource{*file->storage, file->offset_size(), file->length_size()}, dataspace,
                                                       index_address, chunk_dims, index, request));
  RETURN_IF_ERROR(check_chunk_grid(list, chunk_dims, request.dims.size()));
  auto shared = std::make_shared<const LocationList>(list);
  if (request.window) {
    location_cache->insert(key, std::move(shared));
  } else {
    all_locations->offer(std::move(shared));
  }
  return list;
}

}  // namespace hdf5
