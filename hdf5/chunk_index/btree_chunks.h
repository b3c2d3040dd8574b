// The two B-tree chunk indexes: the chunk tree of layouts before version 4 (a version 1 B-tree of node
// type 1, format/btree_v1.h) and the version 2 B-tree of layout version 4 (records of type 10 and 11,
// format/btree_v2.h). Both trees are read whole; a window only decides which chunks are kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/chunk_index/chunk_window.h"
#include "hdf5/chunk_index/index_source.h"
#include "hdf5/format/btree_v1.h"
#include "hdf5/format/btree_v2.h"

namespace hdf5::detail {

// Whether a chunk key's element offsets lie in the window, axis by axis (coordinate = offset / chunk
// dimension), on the axes that the offsets, the chunk dimensions and the window all have. No window
// admits everything.
bool chunk_key_in_window(const ChunkWindow* window, std::span<const uint64_t> offsets,
                         std::span<const uint32_t> chunk_dims);

// Whether a record's scaled offsets lie in the window; records other than chunk records, and every record
// when there is no window, are admitted.
bool chunk_record_in_window(const BTreeV2Record& record, const ChunkWindow* window);

// The leaf entries of the chunk tree at `root_address` for a dataset of `rank` axes, those of the window
// only when one is given. A chunk dimension of 0 is refused before any read.
Result<std::vector<BTreeV1Entry>> walk_btree_v1_chunks(const IndexSource& src, uint32_t rank,
                                                       std::span<const uint32_t> chunk_dims,
                                                       const ChunkWindow* window, uint64_t root_address);

// The chunk records of a version 2 B-tree, those of the window only when one is given (the record count is
// then not compared with the header's).
Result<std::vector<BTreeV2Record>> collect_btree_v2_chunks(const IndexSource& src, const BTreeV2Header& header,
                                                           const ChunkWindow* window, uint32_t rank);

// The stored chunks the chunk tree at `index_address` lists, in key order. `chunk_dims` holds one chunk
// dimension per axis of the dataset.
Result<std::vector<ChunkLocation>> btree_v1_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                            std::span<const uint32_t> chunk_dims,
                                                            const ChunkWindow* window);

// The stored chunks the version 2 B-tree at `index_address` lists, in key order; `chunk` holds one chunk
// dimension per axis of the dataset.
Result<std::vector<ChunkLocation>> btree_v2_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                            std::span<const uint64_t> chunk,
                                                            const ChunkWindow* window);

}  // namespace hdf5::detail
