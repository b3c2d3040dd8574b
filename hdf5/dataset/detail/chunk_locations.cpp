// A dataset's chunk locations, listed by its chunk index once per window and once for the whole dataset,
// and kept in the dataset's location cache (chunk_index/location_cache.h).
#include "hdf5/dataset/detail/chunk_locations.h"

#include "hdf5/chunk_index/list_chunks.h"

namespace hdf5::detail {

// Serves chunk listings to the dataset's reads while walking the index in storage as rarely as it
// can. A request for a window tries the cached window lists, then the whole listing if one has
// been made; a request without a window can use only the whole listing. What a walk finds goes
// back into the shared location cache, so copies of the dataset benefit too.
ChunkListing::Order window_order(const ChunkIndexKind& index) {
  const auto type = index.type();
  return type == ChunkIndexKind::Type::BTreeV1 || type == ChunkIndexKind::Type::BTreeV2 ? ChunkListing::Order::Listing
                                                                                        : ChunkListing::Order::Grid;
}

Result<SharedLocations> chunk_locations(const Dataset& dataset, const ChunkWindow* window) {
  const DatasetDescription& d = description(dataset);
  const Hdf5File& file = file_of(dataset);
  // Requires a chunked layout: the pointer is not tested before use.
  const auto& ch = *d.layout.as<DataLayout::Chunked>();
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  ChunkLocationCache::Key key;
  ChunkLocationCache& location_cache = caches(dataset).location_cache;
  auto whole = location_cache.whole();
  if (window) {
    // The index address is part of the key along with the window's first and last coordinates, so
    // a hit needs all three to match.
    key = {ch.address, SmallCoords(window->first), SmallCoords(window->last)};
    if (auto hit = location_cache.find(key)) return SharedLocations(std::move(hit));
    if (whole && window->first.size() >= chunk.size() && window->last.size() >= chunk.size()) {
      // One chunk covers the dataset: the window holds it whatever the window.
      if (ch.index.type() == ChunkIndexKind::Type::SingleChunk) return whole->locations();
      auto list = std::make_shared<std::vector<ChunkLocation>>();
      // The locations are copied, so the cached window list owns its entries and doesn't depend on
      // the whole listing staying alive.
      for (const ChunkLocation* loc : whole->in_window(*window, window_order(ch.index))) list->push_back(*loc);
      std::shared_ptr<const std::vector<ChunkLocation>> shared = std::move(list);
      location_cache.insert(key, shared);
      return SharedLocations(std::move(shared));
    }
  } else if (whole) {
    return whole->locations();
  }
  const ChunkRequest request{d.dataspace.dims, d.element_size(file.offset_size()), window};
  location_cache.count_walk();
  const IndexSource source{*file.storage, file.offset_size(), file.length_size()};
  ASSIGN_OR_RETURN(LocationList list,
                   list_chunks(source, d.dataspace, ch.address, ch.dims, ch.index, request));
  RETURN_IF_ERROR(check_chunk_grid(list, ch.dims, request.dims.size()));
  auto shared = std::make_shared<const LocationList>(std::move(list));
  if (window) {
    location_cache.insert(key, shared);
    return SharedLocations(std::move(shared));
  }
  // The result is read from the listing the cache returns, since ownership of the local one has
  // just been given away.
  return location_cache.offer_whole(std::move(shared), chunk)->locations();
}

}  // namespace hdf5::detail
