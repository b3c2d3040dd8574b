// The scaling of packed integers into field values, shared by the decoders of both editions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grib::detail {

// The reference and scale factors of one field: value = (X * 2^E + R) * 10^-D, in that order.
struct Scaling {
  double reference;  // R, the f32 widened
  double binary;     // 2^E
  double decimal;    // 10^-D
  double apply(double x) const { return (x * binary + reference) * decimal; }
};

// out[i] = s.apply(in[i]) for i < n, four values at a time; `bits` (1 to 32) bounds the integers, and
// from 32 on they are converted through a signed offset that is added back exactly.
void scale_u32(const uint32_t* in, size_t n, unsigned bits, const Scaling& s, double* out);
// The same with a whole number below 2^52 added to each integer before it is scaled: out[i] =
// s.apply(offset + in[i]), the sum exact in a double.
void scale_u32_plus(const uint32_t* in, size_t n, unsigned bits, double offset, const Scaling& s, double* out);

// out[i] = s.apply(x_i) for the n unsigned integers of one octet (bytes = 1) or two big-endian octets
// (bytes = 2) from p on: the octet-aligned widths of simple packing, read and scaled eight at a time.
void scale_octets(const uint8_t* p, size_t n, unsigned bytes, const Scaling& s, double* out);

}  // namespace grib::detail
