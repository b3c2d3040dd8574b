// The slab of a decoded field: its values as the 32-bit floats of the intermediate format, with NaN and
// infinite ones replaced by the WPS fill value, made as the field is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "apps/brastel/record_map.h"

namespace brastel {

// The slab of a field in one pass: each value to the nearest 32-bit float, then NaN and infinite ones
// replaced by the WPS fill value; `masked` receives how many were.
Slab masked_slab(std::span<const double> values, uint64_t& masked);
// The same for values[0, n) into out[0, n); returns how many were masked.
uint64_t masked_to_f32(const double* values, size_t n, float* out);

}  // namespace brastel
