// A dataset's chunk locations, listed by its chunk index once per window and once for the whole dataset,
// and kept in the dataset's location cache (chunk_index/location_cache.h).
#include "hdf5/dataset/dataset.h"

namespace hdf5 {

Result<SharedLocations> Dataset::chunk_locations(uint64_t index_address, std::span<const uint32_t> chunk_dims,
                                                 const ChunkIndexKind& index, const ChunkRequest& request) const {
  ChunkLocationCache::Key key;
  if (request.window) {
    key = {index_address, SmallCoords(request.window->first), SmallCoords(request.window->last)};
    if (auto hit = location_cache->find(key)) return SharedLocations(std::move(hit));
  } else if (auto whole = location_cache->whole()) {
    return SharedLocations(std::move(whole));
  }
  ASSIGN_OR_RETURN(LocationList list,
                   list_chunks(IndexSource{*file->storage, file->offset_size(), file->length_size()}, dataspace,
                               index_address, chunk_dims, index, request));
  RETURN_IF_ERROR(check_chunk_grid(list, chunk_dims, request.dims.size()));
  auto shared = std::make_shared<const LocationList>(std::move(list));
  if (request.window) {
    location_cache->insert(key, shared);
    return SharedLocations(std::move(shared));
  }
  return SharedLocations(location_cache->offer_whole(std::move(shared)));
}

}  // namespace hdf5
