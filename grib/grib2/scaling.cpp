/*
 * Turns unpacked 32-bit integers into doubles by multiplying by the binary factor, adding the
 * reference and multiplying by the decimal factor. Four values are handled at a time and the last
 * zero to three go through Scaling::apply. Both functions choose their loop by bit width, because
 * the vector conversion reads its input as signed.
 */
#include "grib/grib2/scaling.h"

#include <cstring>

namespace grib::grib2 {
namespace {
using V4i = int32_t __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));
}  // namespace

void scale_u32(const uint32_t* in, size_t n, unsigned bits, const Scaling& s, double* out) {
  const double b = s.binary, r = s.reference, d = s.decimal;
  size_t i = 0;
  // Below 32 bits the top bit must be clear, so signed and unsigned readings agree; a larger value
  // would come out negative.
  if (bits < 32) {
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      const V4d y = (__builtin_convertvector(x, V4d) * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  } else {
    // The conversion is a signed one: the integer less 2^31, exact, then 2^31 added back, again exact.
    constexpr double kOffset = 2147483648.0;
    const V4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      const V4d y = ((__builtin_convertvector(x ^ flip, V4d) + kOffset) * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  }
  for (; i < n; ++i) out[i] = s.apply(static_cast<double>(in[i]));
}

void scale_u32_plus(const uint32_t* in, size_t n, unsigned bits, double offset, const Scaling& s, double* out) {
  const double b = s.binary, r = s.reference, d = s.decimal;
  size_t i = 0;
  if (bits < 32) {
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      const V4d y = ((__builtin_convertvector(x, V4d) + offset) * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  } else {
    constexpr double kOffset = 2147483648.0;
    const V4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    for (; i + 4 <= n; i += 4) {
      V4i x;
      std::memcpy(&x, in + i, sizeof x);
      // The offset joins the integer before the binary factor is applied, so it counts in packed
      // units.
      const V4d y = (((__builtin_convertvector(x ^ flip, V4d) + kOffset) + offset) * b + r) * d;
      std::memcpy(out + i, &y, sizeof y);
    }
  }
  for (; i < n; ++i) out[i] = s.apply(offset + static_cast<double>(in[i]));
}

}  // namespace grib::grib2
