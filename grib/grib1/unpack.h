// Inside GRIB1 simple unpacking (unpack_grib1 in grib/grib1.h, and Grib1Message::unpack on top of it).
//
// Each packed value X of w bits becomes (X x 2^E + R) x 10^-D, with the binary scale E and reference R
// of the BDS and the decimal scale D of the PDS; a bitmap spreads the packed values over the grid and
// marks the other points absent (NaN).
#pragma once

#include <cstdint>

#include "grib/grib1.h"

namespace grib::detail {

// Checks a grid's point count against kGrib1MaxPoints before anything is allocated for it.
common::Result<uint64_t, GribError> grib1_bounded_point_count(const Grib1Grid& grid);

}  // namespace grib::detail
