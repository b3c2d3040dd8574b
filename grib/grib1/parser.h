// Inside the GRIB1 decoder: the grid template parsers of the GDS and the octet readers of the section
// parsers. Callers see the messages through grib/grib1.h.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "grib/grib1.h"
#include "grib/grib_error.h"

namespace grib::detail {

// Grid template parsers over the copied GDS bytes.
common::Result<Grib1Grid, GribError> parse_latlon_gds(std::span<const uint8_t> gds, uint32_t length);
common::Result<Grib1Grid, GribError> parse_gaussian_gds(std::span<const uint8_t> gds, uint32_t length);
common::Result<Grib1Grid, GribError> parse_lambert_gds(std::span<const uint8_t> gds, uint32_t length);
common::Result<Grib1Grid, GribError> parse_polar_stereographic_gds(std::span<const uint8_t> gds, uint32_t length);

// Unsigned 24-bit big-endian value at a 0-based offset.
common::Result<uint32_t, GribError> read_u24(std::span<const uint8_t> data, uint64_t offset);

// IBM System/360 single-precision float from four octets: the GRIB1 reference value.
double ibm_float(const uint8_t* octets);

}  // namespace grib::detail
