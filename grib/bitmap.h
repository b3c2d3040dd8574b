// Bitmaps as both GRIB editions carry them: one flag per grid point, most significant bit first, 1 = value
// present.
#pragma once

#include <cstdint>
#include <span>

namespace grib::detail {

// Set flags among the first `bits` of a packed bitmap, counted a 64-bit word at a time.
uint64_t count_present(std::span<const uint8_t> bytes, uint64_t bits);

}  // namespace grib::detail
