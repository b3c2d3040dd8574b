// Inside the GRIB1 grid placement (grib1_points and grib1_axes in grib/grib1.h): the placements of the four
// supported grids and the longitude step they share.
#pragma once

#include <cstdint>
#include <vector>

#include "grib/grib1.h"

namespace grib::detail {

inline constexpr double kGrib1EarthRadius = 6367470.0;

// The longitude step of a row of `count` points from Lo1 to Lo2, or Di when the file gives it; negative
// for a westward row.
common::Result<double, GribError> grib1_longitudes(uint64_t count, bool i_negative, double lo1, double lo2,
                                                   double di);

common::Result<Grib1Axes, GribError> latlon_axes(const Grib1LatLon& grid);
common::Result<Grib1Axes, GribError> gaussian_axes(const Grib1Gaussian& grid);
common::Result<std::vector<Grib1Point>, GribError> latlon_points(const Grib1LatLon& grid);
common::Result<std::vector<Grib1Point>, GribError> gaussian_points(const Grib1Gaussian& grid);
common::Result<std::vector<Grib1Point>, GribError> lambert_conformal_points(const Grib1LambertConformal& grid);
common::Result<std::vector<Grib1Point>, GribError> polar_stereographic_points(const Grib1PolarStereographic& grid);

}  // namespace grib::detail
