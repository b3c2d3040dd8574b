#include "hdf5/filters/deflate.h"

#include <libdeflate.h>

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

}  // namespace

FilterOutput deflate_filter(std::span<const uint8_t> input, uint64_t chunk_bytes) {
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return common::err(deflate_error("cannot allocate the decompressor"));
  const uint64_t limit = decoded_size_limit(chunk_bytes);
  // Every DEFLATE symbol takes at least one bit and yields at most 258 bytes, so a stream can never
  // produce more than this: a mutated chunk size that claims more costs no memory it cannot fill.
  const uint64_t most = input.size() > (UINT64_MAX - 1024) / 2064 ? UINT64_MAX : input.size() * 2064 + 1024;
  uint64_t capacity = std::clamp<uint64_t>(std::min(chunk_bytes, most), 1, limit);
  std::vector<uint8_t> out;
  for (;;) {
    out.resize(capacity);
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, input.data(), input.size(), out.data(), out.size(), &produced);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(produced);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return common::err(deflate_error("corrupt deflate stream"));
    if (capacity >= limit) {
      return common::err(deflate_error(fmt::format("output exceeds the limit of {} bytes", limit)));
    }
    capacity = capacity > limit / 2 ? limit : capacity * 2;
  }
}

}  // namespace hdf5
