/*
 * Checks the announced total against both limits, then walks the blocks in order and appends each
 * one to a single output, copied as stored or run through LZ4. `p` marks the next unread input
 * byte and out.size() the bytes decoded so far; together they decide when the loop ends.
 */
#include "hdf5/filters/lz4.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "common/bytes.h"

namespace hdf5 {

namespace {

constexpr size_t kHeaderBytes = 12;

Hdf5Error lz4_error(const char* what) { return Hdf5Error::DecompressionError(fmt::format("LZ4: {}", what)); }

}  // namespace

uint64_t lz4_total_limit(uint64_t input_bytes) {
  // Saturates instead of wrapping; 12 input bytes give 12 * 255 + 64 = 3124.
  if (input_bytes > (UINT64_MAX - 64) / 255) return UINT64_MAX;
  return input_bytes * 255 + 64;
}

FilterOutput lz4_filter(std::span<const uint8_t> input, uint64_t chunk_bytes) {
  if (input.size() < 8) return common::err(lz4_error("input too short for header"));
  const uint64_t total = common::load_be64(input.data());
  if (input.size() == 8 || total == 0) return common::ByteBuffer();
  if (total > lz4_total_limit(input.size())) {
    return common::err(Hdf5Error::DecompressionError(
        fmt::format("LZ4: decoded size {} is more than {} input bytes can hold", total, input.size())));
  }
  if (total > decoded_size_limit(chunk_bytes)) {
    return common::err(Hdf5Error::DecompressionError(
        fmt::format("LZ4: decoded size {} exceeds the limit of {} bytes", total, decoded_size_limit(chunk_bytes))));
  }
  if (input.size() < kHeaderBytes) return common::err(lz4_error("truncated block header"));
  const uint64_t block_size = common::load_be32(input.data() + 8);

  common::ByteBuffer out;
  out.reserve(total);
  size_t p = kHeaderBytes;
  while (out.size() < total) {
    // The last block may be short: total 10 with block size 4 expects 4, 4 and 2 bytes.
    const uint64_t d = std::min<uint64_t>(block_size, total - out.size());
    // `p` never passes input.size(), so this subtraction cannot wrap. Each pass consumes at least
    // these four bytes, so the loop ends even if a block adds nothing.
    if (input.size() - p < 4) return common::err(lz4_error("truncated block header"));
    const uint64_t c = common::load_be32(input.data() + p);
    p += 4;
    if (input.size() - p < c) return common::err(lz4_error("truncated block data"));
    const uint8_t* block = input.data() + p;
    const size_t have = out.size();
    // A compressed size equal to the expected decoded size marks a block stored without
    // compression.
    if (c == d) {
      out.insert(out.end(), block, block + c);
    } else {
      // The decoder counts in int; larger blocks cannot come from the plugin, whose blocks are at most 1 GiB.
      if (c > INT_MAX || d > INT_MAX) return common::err(lz4_error("block larger than the decoder handles"));
      // Makes room for the full block first, then trims to what the decoder produced.
      out.resize(have + d);
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                        reinterpret_cast<char*>(out.data() + have), static_cast<int>(c),
                                        static_cast<int>(d));
      if (n < 0) return common::err(lz4_error("malformed compressed block"));
      out.resize(have + static_cast<size_t>(n));
    }
    p += c;
    // Input ending on a block boundary ends the loop too, so the result can be shorter than
    // `total`.
    if (p == input.size()) break;
  }
  return out;
}

}  // namespace hdf5
