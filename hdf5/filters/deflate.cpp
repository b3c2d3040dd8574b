#include "hdf5/filters/deflate.h"

#include <libdeflate.h>

#include "common/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace hdf5 {

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A decompressor holds about 32 KiB of tables; each thread keeps one for all the chunks it decodes.
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

Hdf5Error deflate_error(const std::string& what) {
  return Hdf5Error::DecompressionError(fmt::format("DEFLATE decompression failed: {}", what));
}


// Decompresses into `out`, growing it as the stream needs; `reuse` keeps a larger buffer as it is (its
// size then says nothing about the output). Returns the number of bytes produced: only those are written
// (nothing zero-fills the buffer first), so only those may be handed on.
common::Result<size_t, Hdf5Error> inflate_into(std::span<const uint8_t> input, uint64_t chunk_bytes,
                                               common::ByteBuffer& out, bool reuse) {
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return common::err(deflate_error("cannot allocate the decompressor"));
  const uint64_t limit = decoded_size_limit(chunk_bytes);
  // Every DEFLATE symbol takes at least one bit and yields at most 258 bytes, so a stream can never
  // produce more than this: a mutated chunk size that claims more costs no memory it cannot fill.
  const uint64_t most = input.size() > (UINT64_MAX - 1024) / 2064 ? UINT64_MAX : input.size() * 2064 + 1024;
  uint64_t capacity = std::clamp<uint64_t>(std::min(chunk_bytes, most), 1, limit);
  for (;;) {
    if (!reuse) {
      out = common::prefaulted_vector<uint8_t, common::DefaultInitAllocator<uint8_t>>(static_cast<size_t>(capacity));
    } else if (out.size() < capacity) {
      out.resize(capacity);
    }
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, input.data(), input.size(), out.data(), capacity, &produced);
    if (r == LIBDEFLATE_SUCCESS) return produced;
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return common::err(deflate_error("corrupt deflate stream"));
    if (capacity >= limit) {
      return common::err(deflate_error(fmt::format("output exceeds the limit of {} bytes", limit)));
    }
    capacity = capacity > limit / 2 ? limit : capacity * 2;
  }
}

}  // namespace

FilterOutput deflate_filter(std::span<const uint8_t> input, uint64_t chunk_bytes) {
  common::ByteBuffer out;
  ASSIGN_OR_RETURN(const size_t produced, inflate_into(input, chunk_bytes, out, false));
  out.resize(produced);
  return out;
}

common::Result<std::span<const uint8_t>, Hdf5Error> deflate_into_thread_buffer(std::span<const uint8_t> input,
                                                                               uint64_t chunk_bytes,
                                                                               common::ByteBuffer& large) {
  thread_local common::ByteBuffer buffer;
  const bool small = inflates_into_thread_buffer(chunk_bytes);
  common::ByteBuffer& into = small ? buffer : large;
  ASSIGN_OR_RETURN(const size_t produced, inflate_into(input, chunk_bytes, into, small || !large.empty()));
  return std::span<const uint8_t>(into.data(), produced);
}

}  // namespace hdf5
