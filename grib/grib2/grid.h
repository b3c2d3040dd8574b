// GRIB2 grid coordinates: every point of a Section 3 grid placed on the globe, in data order.
// Grib2GridDefinition::coordinates (grib/grib2.h) is the entry point.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "grib/grib2.h"
#include "grib/grib_error.h"

namespace grib::detail {

// The earth of the projected templates, and the unit of the space view's altitude, whatever the shape-of-earth
// code says.
inline constexpr double kGrib2EarthRadius = 6371229.0;

// The row latitudes and column longitudes of templates 3.0 and 3.40, from which every point is placed.
common::Result<Grib2Axes, GribError> regular_latlon_axes(const Grib2GridDefinition& g, uint32_t ni, uint32_t nj);
// Templates 3.0 and 3.40 (3.40 with its Gaussian rows), and the unrotated positions of 3.1.
common::Result<Grib2Coordinates, GribError> regular_latlon_points(const Grib2GridDefinition& g, uint32_t ni,
                                                                 uint32_t nj, uint64_t n);

// Longitude folding by remainder rather than by repeated steps, so that no input can make it loop.
// fold_high: values above 360 come back into (0, 360]; fold_low: values below -180 into [-180, 180).
double fold_high(double lon);
double fold_low(double lon);

}  // namespace grib::detail
