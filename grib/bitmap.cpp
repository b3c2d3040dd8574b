#include "grib/bitmap.h"

#include <bit>

#include "common/bytes.h"

namespace grib::detail {

uint64_t count_present(std::span<const uint8_t> bytes, uint64_t bits) {
  const uint8_t* p = bytes.data();
  uint64_t n = 0;
  uint64_t words = bits / 64;
  for (uint64_t w = 0; w < words; ++w, p += 8) n += std::popcount(common::load_be64(p));
  const unsigned rest = static_cast<unsigned>(bits % 64);
  if (rest == 0) return n;
  // The last partial word, octet by octet (the bitmap may end inside it), its unused low bits dropped.
  uint64_t last = 0;
  const unsigned octets = (rest + 7) / 8;
  for (unsigned k = 0; k < octets; ++k) last |= uint64_t{p[k]} << (56 - 8 * k);
  return n + std::popcount(last >> (64 - rest));
}

}  // namespace grib::detail
