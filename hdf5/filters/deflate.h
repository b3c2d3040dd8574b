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

// The largest chunk that deflate_into_thread_buffer inflates into this thread's own buffer: small chunks
// come in numbers and one kept buffer serves them all, while a larger one gets a buffer of its own for the
// call, so that no thread keeps megabytes between passes.
inline constexpr uint64_t kThreadInflateBufferBytes = uint64_t{1} << 20;

// Whether deflate_into_thread_buffer inflates a chunk of `chunk_bytes` into this thread's own buffer (true)
// or into the caller's `large`; a caller that prepares `large` asks here rather than repeating the bound.
inline bool inflates_into_thread_buffer(uint64_t chunk_bytes) { return chunk_bytes <= kThreadInflateBufferBytes; }

// The same into a buffer the caller does not keep: for a chunk inflates_into_thread_buffer admits this
// thread's own, kept from call to call so that nothing is allocated or cleared for the next chunk (the view
// is valid until this thread's next call), for a larger one `large` (the view lives as long as it): a
// `large` that holds bytes already is written over as it is (grown if the stream needs more), else a new one
// is made.
common::Result<std::span<const uint8_t>, Hdf5Error> deflate_into_thread_buffer(std::span<const uint8_t> input,
                                                                               uint64_t chunk_bytes,
                                                                               common::ByteBuffer& large);

}  // namespace hdf5
