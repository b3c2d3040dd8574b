// Octet access for the section parsers, by the format's own 1-based octet numbers. The parsers test a
// section's length before reading, so these do not check bounds.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/bytes.h"
#include "grib/grib_error.h"

namespace grib::detail {

using Bytes = std::span<const uint8_t>;

inline GribError parse_error(std::string text) { return GribError::parse(std::move(text)); }

inline uint8_t o8(Bytes s, size_t octet) { return s[octet - 1]; }
inline uint16_t o16(Bytes s, size_t octet) { return common::load_be16(s.data() + octet - 1); }
inline uint32_t o32(Bytes s, size_t octet) { return common::load_be32(s.data() + octet - 1); }
// GRIB2 signed integers are sign-magnitude: the top bit is the sign, the others the magnitude.
inline int64_t sm32(Bytes s, size_t octet) {
  const uint32_t v = o32(s, octet);
  const int64_t magnitude = v & 0x7FFFFFFFu;
  return (v & 0x80000000u) ? -magnitude : magnitude;
}
inline int16_t sm16(Bytes s, size_t octet) {
  const uint16_t v = o16(s, octet);
  const int16_t magnitude = static_cast<int16_t>(v & 0x7FFF);
  return (v & 0x8000) ? static_cast<int16_t>(-magnitude) : magnitude;
}
inline float f32(Bytes s, size_t octet) {
  const uint32_t bits = o32(s, octet);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A proleptic Gregorian date: month 1-12 and a day within the month, leap years counted.
bool is_valid_date(int64_t year, unsigned month, unsigned day);

}  // namespace grib::detail
