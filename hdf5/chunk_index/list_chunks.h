// The stored chunks of a dataset as its chunk index lists them, for each of the six index kinds (single
// chunk, implicit, fixed array, extensible array, version 1 and version 2 B-tree), all of them or those of
// a window; and the check that a listing puts one chunk in each cell of the chunk grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/chunk_index/chunk_window.h"
#include "hdf5/chunk_index/index_source.h"
#include "hdf5/messages/data_layout.h"
#include "hdf5/messages/dataspace.h"

namespace hdf5::detail {

using LocationList = std::vector<ChunkLocation>;

// What a listing of chunk locations needs besides the layout: the dataset's dimensions (its rank is their
// count), its element size and the window to restrict the listing to (null: every chunk).
struct ChunkRequest {
  std::vector<uint64_t> dims;
  uint64_t element_size = 0;
  const ChunkWindow* window = nullptr;
};

// The chunks that the index of kind `index` at `index_address` lists. `dataspace` gives the maximum
// dimensions the grid of an array index counts over.
Result<LocationList> list_chunks(const IndexSource& src, const Dataspace& dataspace, uint64_t index_address,
                                 std::span<const uint32_t> chunk_dims, const ChunkIndexKind& index,
                                 const ChunkRequest& req);

Result<void> check_chunk_grid(const LocationList& list, std::span<const uint32_t> chunk_dims, size_t rank);

}  // namespace hdf5::detail
