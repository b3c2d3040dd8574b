// A dataset's chunk locations, listed by its chunk index once per window and once for the whole dataset,
// and kept in the dataset's location cache (chunk_index/location_cache.h).
#include "hdf5/chunk_index/list_chunks.h"
#include "hdf5/dataset/dataset_caches.h"

namespace hdf5 {

using detail::ChunkListing;
using detail::ChunkLocationCache;
using detail::SharedLocations;

// Finds the stored chunks a read needs from the cheapest source that has them: a list cached for
// this exact window, then the whole-dataset listing narrowed to the window, and last a walk of the
// chunk index in storage, whose result is cached for later callers. window_order tells the
// narrowing step whether to keep listing order (both B-tree kinds) or grid order (the other
// kinds).
ChunkListing::Order detail::window_order(const ChunkIndexKind& index) {
  const auto type = index.type();
  return type == ChunkIndexKind::Type::BTreeV1 || type == ChunkIndexKind::Type::BTreeV2 ? ChunkListing::Order::Listing
                                                                                        : ChunkListing::Order::Grid;
}

Result<SharedLocations> Dataset::chunk_locations(const ChunkWindow* window) const {
  // The layout is dereferenced without a null test, so the dataset must be known to be chunked
  // before this is called.
  const auto& ch = *layout.as<DataLayout::Chunked>();
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, chunk_shape());
  ChunkLocationCache::Key key;
  ChunkLocationCache& location_cache = caches_->location_cache;
  auto whole = location_cache.whole();
  if (window) {
    key = {ch.address, SmallCoords(window->first), SmallCoords(window->last)};
    if (auto hit = location_cache.find(key)) return SharedLocations(std::move(hit));
    // A window with fewer coordinates than the chunk has axes can't be looked up by grid place, so
    // it goes on to the index walk.
    if (whole && window->first.size() >= chunk.size() && window->last.size() >= chunk.size()) {
      // One chunk covers the dataset: the window holds it whatever the window.
      if (ch.index.type() == ChunkIndexKind::Type::SingleChunk) return whole->locations();
      auto list = std::make_shared<std::vector<ChunkLocation>>();
      for (const ChunkLocation* loc : whole->in_window(*window, detail::window_order(ch.index))) list->push_back(*loc);
      std::shared_ptr<const std::vector<ChunkLocation>> shared = std::move(list);
      location_cache.insert(key, shared);
      return SharedLocations(std::move(shared));
    }
  } else if (whole) {
    return whole->locations();
  }
  const detail::ChunkRequest request{dataspace.dims, element_size(), window};
  location_cache.count_walk();
  const detail::IndexSource source{*file->storage, file->offset_size(), file->length_size()};
  ASSIGN_OR_RETURN(detail::LocationList list,
                   detail::list_chunks(source, dataspace, ch.address, ch.dims, ch.index, request));
  // The grid is checked before anything is cached, so a listing that fails the check is never
  // handed to a later read.
  RETURN_IF_ERROR(detail::check_chunk_grid(list, ch.dims, request.dims.size()));
  auto shared = std::make_shared<const detail::LocationList>(std::move(list));
  if (window) {
    location_cache.insert(key, shared);
    return SharedLocations(std::move(shared));
  }
  return location_cache.offer_whole(std::move(shared), chunk)->locations();
}

}  // namespace hdf5
