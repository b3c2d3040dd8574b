// PlannedChunks: the chunks a planned read of one selection takes, worked out once when the read is
// declared (StoredChunks::read_by): the window of chunk coordinates the selection touches and every stored
// chunk in it, in the order the read takes them. The chunked read given them (plan_chunked) copies these
// and works out neither again. Callers hold them, unseen, through StoredChunks' ChunksOfRead.
#pragma once

#include <cstdint>

#include "hdf5/chunk_index/chunk_window.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

struct PlannedChunks {
  uint64_t index_address = 0;  // the chunk index they were listed from
  ChunkWindow window;
  SharedLocations locations;
  // Whether they were listed from this dataset's chunk index, for a window of its rank.
  bool fits(const DatasetDescription& dataset) const;
};

}  // namespace hdf5::detail
