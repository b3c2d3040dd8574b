// The LZ4 filter (filter 32004) in the framing of the published HDF5 LZ4 plugin: an 8-byte decoded total
// and a 4-byte block size (both big-endian), then blocks of a 4-byte compressed size and that many bytes.
#pragma once

#include <cstdint>
#include <span>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// The largest total an input of this many bytes can honestly announce: an LZ4 block expands at most about
// 255-fold, and a stored block no more than its own size.
uint64_t lz4_total_limit(uint64_t input_bytes);

// Every failure is DecompressionError "LZ4: ...". The announced total is held both to lz4_total_limit of
// the input and to decoded_size_limit(chunk_bytes), before any of it is reserved.
FilterOutput lz4_filter(std::span<const uint8_t> input, uint64_t chunk_bytes);

}  // namespace hdf5
