// GRIB1 grid placement: Grib1Message::coordinates (declared with the message in grib1/parser.h) and the
// placements of the four supported grids.
//
// Points come back in the scan order of the packed data: row-major unless scanning bit 0x20 says the
// columns are consecutive; bit 0x80 scans westward, bit 0x40 northward. Projected grids sit on a sphere
// of radius 6367470 m.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "grib/grib1/parser.h"

namespace grib {

inline constexpr double kGrib1EarthRadius = 6367470.0;

// The longitude step of a row of `count` points from Lo1 to Lo2, or Di when the file gives it; negative
// for a westward row.
common::Result<double, GribError> grib1_longitudes(uint64_t count, bool i_negative, double lo1, double lo2,
                                                   double di);

// A grid whose point (i, j) lies at (lats[j], lons[i]), held as those two axes.
struct Grib1Axes {
  std::vector<double> lats;  // one per row
  std::vector<double> lons;  // one per column
};

// The points of any supported grid in scan order: what Grib1Message::coordinates returns for its GDS.
common::Result<std::vector<Grib1Point>, GribError> grib1_points(const Grib1Grid& grid);
// For a lat/lon or Gaussian grid scanned row by row, whose points grib1_points places as one latitude per
// row and one longitude per column: those axes, after the same checks and with the same failures. Nothing
// for any other grid (projected, or scanned column by column), which only grib1_points places.
common::Result<std::optional<Grib1Axes>, GribError> grib1_axes(const Grib1Grid& grid);

common::Result<Grib1Axes, GribError> latlon_axes(const Grib1LatLon& grid);
common::Result<Grib1Axes, GribError> gaussian_axes(const Grib1Gaussian& grid);
common::Result<std::vector<Grib1Point>, GribError> latlon_points(const Grib1LatLon& grid);
common::Result<std::vector<Grib1Point>, GribError> gaussian_points(const Grib1Gaussian& grid);
common::Result<std::vector<Grib1Point>, GribError> lambert_conformal_points(const Grib1LambertConformal& grid);
common::Result<std::vector<Grib1Point>, GribError> polar_stereographic_points(const Grib1PolarStereographic& grid);

}  // namespace grib
