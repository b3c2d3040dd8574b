// A dataset's fill pattern: the bytes a read gives where nothing was written, and a chunk or block that
// came out short brought to its full size over it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

// `size` bytes of the fill value repeated from offset 0; a tail shorter than one value stays zero.
std::vector<uint8_t> fill_buffer(const DatasetDescription& dataset, uint64_t size);

// `bytes` brought to exactly `expected` bytes: cut when longer, laid over the fill pattern when shorter.
std::vector<uint8_t> pad_chunk_to_size(const DatasetDescription& dataset, std::span<const uint8_t> bytes,
                                       uint64_t expected);

}  // namespace hdf5::detail
