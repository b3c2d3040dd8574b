#include "apps/brastel/grid_check.h"

#include <cmath>

#include <fmt/format.h>

#include "grib/float_format.h"

namespace brastel {
namespace {

constexpr double kTolerance = 1e-4;

// A difference of exactly the tolerance passes, and so does a NaN (which no comparison makes larger).
bool over_tolerance(double d) { return std::fabs(d) > kTolerance; }

// Brings a longitude difference into [-180, 180]. fmod keeps this one step for any finite input, where a
// loop of 360-degree steps would run for ever on a huge difference; non-finite differences come back NaN.
double wrap(double d) {
  if (d > 180.0 || d < -180.0) {
    d = std::fmod(d, 360.0);  // exact, sign of d kept: now within (-360, 360)
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
  }
  return d;
}

}  // namespace

std::vector<float> slab_to_f32(const std::vector<double>& values) {
  // Converted as the vector is built: sizing it first would zero-fill, and so touch, every page twice.
  return std::vector<float>(values.begin(), values.end());
}

uint64_t mask_slab(std::vector<float>& slab) {
  uint64_t masked = 0;
  for (float& v : slab) {
    if (!std::isfinite(v)) {
      v = kMaskedValue;
      ++masked;
    }
  }
  return masked;
}

common::Result<ProjectedSlab, std::string> ProjectedSlab::from_points(uint64_t nx, uint64_t ny,
                                                                      const std::vector<double>& lats,
                                                                      const std::vector<double>& lons,
                                                                      const std::vector<double>& values,
                                                                      float earth_radius_km) {
  // A product that does not fit in 64 bits matches no vector length.
  const bool fits = nx == 0 || ny <= UINT64_MAX / nx;
  const uint64_t n = fits ? nx * ny : 0;
  if (!fits || lats.size() != n || lons.size() != n) {
    return common::err(std::string("coordinate arrays do not match the grid shape"));
  }
  if (values.size() != n) {
    return common::err(fmt::format("value count {} does not match grid {}x{}", values.size(), nx, ny));
  }
  if (nx < 2 || ny < 2) return common::err(fmt::format("grid {}x{} is too small to carry an increment", nx, ny));

  // Not a number is no regular grid: the tolerance tests below would let it pass.
  for (uint64_t k = 0; k < n; ++k) {
    if (!std::isfinite(lats[k]) || !std::isfinite(lons[k])) {
      return common::err(fmt::format(
          "grid is not uniform lat-lon: point {} (row {}, column {}) has no finite coordinates (lat {}, lon "
          "{}); iproj 0 cannot place it, so this tool refuses",
          k, k / nx, k % nx, grib::format_message_float(lats[k]), grib::format_message_float(lons[k])));
    }
  }

  const double dlat = lats[nx] - lats[0];
  const double dlon = wrap(lons[1] - lons[0]);
  for (uint64_t j = 0; j < ny; ++j) {
    const double row_lat = lats[j * nx];
    for (uint64_t i = 0; i < nx; ++i) {
      const double d = lats[j * nx + i] - row_lat;
      if (over_tolerance(d)) {
        return common::err(fmt::format(
            "grid is not uniform lat-lon: latitude varies by {:.6f} deg along row {} (column {}); a "
            "cylindrical-equidistant row is a parallel.  Writing this projected grid as iproj 0 would silently "
            "mis-georeference every point, so this tool refuses.  Projected products (e.g. Lambert "
            "HRRR/RAP/RRFS) are outside the WPS-intermediate chain; use the mapped native route",
            std::fabs(d), j, i));
      }
    }
    if (j + 1 < ny) {
      const double s = lats[(j + 1) * nx] - row_lat;
      if (over_tolerance(s - dlat)) {
        return common::err(fmt::format(
            "grid is not uniform lat-lon: row spacing moves from {:.6f} to {:.6f} deg at row {} (a full "
            "Gaussian grid does this).  iproj 0 declares one constant latitude increment, so writing this file "
            "would silently mis-georeference rows away from the corner; this tool refuses rather than guess",
            dlat, s, j));
      }
    }
  }
  for (uint64_t j = 0; j < ny; ++j) {
    for (uint64_t i = 0; i < nx; ++i) {
      const uint64_t k = j * nx + i;
      const double w = wrap(lons[k] - lons[i]);
      if (over_tolerance(w)) {
        return common::err(fmt::format(
            "grid is not uniform lat-lon: longitude of column {} moves by {:.6f} deg between row 0 and row {}; "
            "a cylindrical-equidistant column is a meridian.  Writing this projected grid as iproj 0 would "
            "silently mis-georeference every point, so this tool refuses",
            i, std::fabs(w), j));
      }
      if (i + 1 < nx) {
        const double e = wrap(lons[k + 1] - lons[k]);
        if (over_tolerance(e - dlon)) {
          return common::err(fmt::format(
              "grid is not uniform lat-lon: longitude spacing moves from {:.6f} to {:.6f} deg at row {}, "
              "column {}; iproj 0 declares one constant longitude increment, so this tool refuses rather than "
              "mis-georeference",
              dlon, e, j, i));
        }
      }
    }
  }

  ProjectedSlab out;
  out.grid.nx = nx;
  out.grid.ny = ny;
  out.grid.iproj = 0;
  out.grid.startlat = static_cast<float>(lats[0]);
  float startlon = static_cast<float>(lons[0]);
  if (startlon > 180.0f) startlon -= 360.0f;
  out.grid.startlon = startlon;
  out.grid.deltalat = static_cast<float>(dlat);
  double step = lons[1] - lons[0];
  if (step < -180.0) {
    step += 360.0;
  } else if (step > 180.0) {
    step -= 360.0;
  }
  out.grid.deltalon = static_cast<float>(step);
  out.grid.earth_radius_km = earth_radius_km;
  out.slab = slab_to_f32(values);
  return out;
}

}  // namespace brastel
