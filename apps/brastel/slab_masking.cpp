#include "apps/brastel/slab_masking.h"

#include <bit>
#include <cmath>

namespace brastel {

namespace {

// Converts and masks `n` values into `out`; returns how many were masked. Called with a constant `n` the
// loop is vectorised.
inline uint64_t convert_masked(const double* values, size_t n, float* out) {
  uint64_t count = 0;
  for (size_t k = 0; k < n; ++k) {
    const float f = static_cast<float>(values[k]);
    // Exponent all ones: NaN or infinite.
    const bool bad = (std::bit_cast<uint32_t>(f) & 0x7F800000u) == 0x7F800000u;
    count += bad;
    out[k] = bad ? kMaskedValue : f;
  }
  return count;
}

}  // namespace

uint64_t masked_to_f32(const double* values, size_t n, float* out) {
  // In runs of constant length, which the compiler vectorises.
  constexpr size_t kRun = 2048;
  uint64_t count = 0;
  size_t k = 0;
  for (; n - k >= kRun; k += kRun) count += convert_masked(values + k, kRun, out + k);
  return count + convert_masked(values + k, n - k, out + k);
}

Slab masked_slab(std::span<const double> values, uint64_t& masked) {
  // Sized without values and written once.
  Slab slab(values.size());
  masked = masked_to_f32(values.data(), values.size(), slab.data());
  return slab;
}

}  // namespace brastel
