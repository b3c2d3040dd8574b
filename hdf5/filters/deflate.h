// The deflate filter (filter 1): a zlib stream (RFC 1950 around RFC 1951 data) decompressed whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// `chunk_bytes` is the chunk's full decoded size: the first output capacity, grown when the stream needs
// more, up to decoded_size_limit(chunk_bytes). Invalid data is DecompressionError
// "DEFLATE decompression failed: corrupt deflate stream". Bytes after the end of the zlib stream are
// ignored.
FilterOutput deflate_filter(std::span<const uint8_t> input, uint64_t chunk_bytes);

// The same into a buffer the caller does not keep: for a chunk of at most 1 MiB this thread's own, kept
// from call to call so that nothing is allocated or cleared for the next chunk (the view is valid until
// this thread's next call), for a larger one `large` (the view lives as long as it): a `large` that holds
// bytes already is written over as it is (grown if the stream needs more), else a new one is made.
common::Result<std::span<const uint8_t>, Hdf5Error> deflate_into_thread_buffer(std::span<const uint8_t> input,
                                                                               uint64_t chunk_bytes,
                                                                               common::ByteBuffer& large);

}  // namespace hdf5
