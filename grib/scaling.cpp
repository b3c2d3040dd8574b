/*
 * Converts packed unsigned integers to doubles and scales them in vector blocks, leaving the
 * remainder of each run to Scaling::apply. The two 32-bit entry points share one template that
 * differs only in whether an offset is added, while the octet reader widens straight from the byte
 * stream. Blocks are loaded and stored with memcpy, so neither input nor output has to be aligned
 * to the vector size.
 */
#include "grib/scaling.h"

#include <cstring>

namespace grib::detail {
namespace {
using V4i = int32_t __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));
using U8x8 = uint8_t __attribute__((vector_size(8)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using V8i = int32_t __attribute__((vector_size(32)));
using V8d = double __attribute__((vector_size(64)));
}  // namespace

namespace {

// The loop of both: each integer converted exactly, with `offset` added (exactly too) when kPlus.
template <bool kPlus>
void scale_u32_with(const uint32_t* in, size_t n, unsigned bits, double offset, const Scaling& s, double* out) {
  const double b = s.binary, r = s.reference, d = s.decimal;
  size_t i = 0;
  // Below 32 bits a value is at most 2^31 - 1 and fits a signed lane. One above the caller's bound
  // could convert as negative.
  if (bits < 32) {
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      V4d c = __builtin_convertvector(x, V4d);
      if constexpr (kPlus) c += offset;
      // Same order as Scaling::apply, which handles the last n % 4 values, so the two formulas
      // must change together.
      const V4d y = (c * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  } else {
    // The conversion is a signed one: the integer less 2^31, exact, then 2^31 added back, again exact.
    constexpr double kOffset = 2147483648.0;
    // Flipping the top bit subtracts 2^31 in signed terms: 4294967295 becomes 2147483647, and 0
    // becomes -2147483648.
    const V4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      V4d c = __builtin_convertvector(x ^ flip, V4d) + kOffset;
      if constexpr (kPlus) c += offset;
      const V4d y = (c * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  }
  for (; i < n; ++i) out[i] = s.apply(kPlus ? offset + static_cast<double>(in[i]) : static_cast<double>(in[i]));
}

}  // namespace

void scale_u32(const uint32_t* in, size_t n, unsigned bits, const Scaling& s, double* out) {
  scale_u32_with<false>(in, n, bits, 0.0, s, out);
}

void scale_u32_plus(const uint32_t* in, size_t n, unsigned bits, double offset, const Scaling& s, double* out) {
  scale_u32_with<true>(in, n, bits, offset, s, out);
}

void scale_octets(const uint8_t* p, size_t n, unsigned bytes, const Scaling& s, double* out) {
  const double b = s.binary, r = s.reference, d = s.decimal;
  size_t i = 0;
  if (bytes == 1) {
    for (; i + 8 <= n; i += 8) {
      U8x8 x;
      std::memcpy(&x, p + i, sizeof x);
      const V8d y = (__builtin_convertvector(__builtin_convertvector(x, V8i), V8d) * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
    for (; i < n; ++i) out[i] = s.apply(static_cast<double>(p[i]));
    return;
  }
  for (; i + 8 <= n; i += 8) {
    U16x8 x;
    std::memcpy(&x, p + 2 * i, sizeof x);
    // Swaps the octets of each lane as loaded on a little-endian host: 0x12 0x34 arrives as 0x3412
    // and becomes 0x1234. The left shift drops the old high octet because the lanes are 16 bits
    // wide.
    x = static_cast<U16x8>((x >> 8) | (x << 8));
    const V8d y = (__builtin_convertvector(__builtin_convertvector(x, V8i), V8d) * b + r) * d;
    std::memcpy(out + i, &y, sizeof y);
  }
  for (; i < n; ++i) out[i] = s.apply(static_cast<double>((unsigned{p[2 * i]} << 8) | p[2 * i + 1]));
}

}  // namespace grib::detail
