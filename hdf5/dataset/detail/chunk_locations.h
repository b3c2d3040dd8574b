// A chunked dataset's chunk locations as its reads take them: listed by the chunk index once per window
// and once for the whole dataset, and kept in the dataset's location cache (chunk_index/location_cache.h),
// which every copy of the dataset shares.
#pragma once

#include "hdf5/chunk_index/chunk_window.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

// The stored chunks of a window (or of the whole dataset, when null), as the dataset's location cache
// keeps them: listed by the index once, then shared; once the whole dataset is listed, a window is
// looked up in that listing by grid place.
Result<SharedLocations> chunk_locations(const Dataset& dataset, const ChunkWindow* window);

// The order in which the chunk index of kind `index` lists a window: the one a lookup in the whole
// listing keeps.
ChunkListing::Order window_order(const ChunkIndexKind& index);

}  // namespace hdf5::detail
