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

namespace {

std::string not_finite_text(uint64_t k, uint64_t nx, double lat, double lon) {
  return fmt::format(
      "grid is not uniform lat-lon: point {} (row {}, column {}) has no finite coordinates (lat {}, lon "
      "{}); iproj 0 cannot place it, so this tool refuses",
      k, k / nx, k % nx, grib::format_message_float(lat), grib::format_message_float(lon));
}

std::string row_spacing_text(double dlat, double s, uint64_t j) {
  return fmt::format(
      "grid is not uniform lat-lon: row spacing moves from {:.6f} to {:.6f} deg at row {} (a full "
      "Gaussian grid does this).  iproj 0 declares one constant latitude increment, so writing this file "
      "would silently mis-georeference rows away from the corner; this tool refuses rather than guess",
      dlat, s, j);
}

std::string column_spacing_text(double dlon, double e, uint64_t j, uint64_t i) {
  return fmt::format(
      "grid is not uniform lat-lon: longitude spacing moves from {:.6f} to {:.6f} deg at row {}, "
      "column {}; iproj 0 declares one constant longitude increment, so this tool refuses rather than "
      "mis-georeference",
      dlon, e, j, i);
}

// The tests before the coordinates are looked at, in their order.
common::Result<void, std::string> check_counts(uint64_t nx, uint64_t ny, uint64_t lat_count, uint64_t lon_count,
                                               uint64_t value_count) {
  // A product that does not fit in 64 bits matches no vector length.
  const bool fits = nx == 0 || ny <= UINT64_MAX / nx;
  const uint64_t n = fits ? nx * ny : 0;
  if (!fits || lat_count != n || lon_count != n) {
    return common::err(std::string("coordinate arrays do not match the grid shape"));
  }
  if (value_count != n) return common::err(fmt::format("value count {} does not match grid {}x{}", value_count, nx, ny));
  if (nx < 2 || ny < 2) return common::err(fmt::format("grid {}x{} is too small to carry an increment", nx, ny));
  return {};
}

LatLonGrid described_grid(uint64_t nx, uint64_t ny, double lat0, double lon0, double lon1, double dlat,
                          float earth_radius_km) {
  LatLonGrid g;
  g.nx = nx;
  g.ny = ny;
  g.iproj = 0;
  g.startlat = static_cast<float>(lat0);
  float startlon = static_cast<float>(lon0);
  if (startlon > 180.0f) startlon -= 360.0f;
  g.startlon = startlon;
  g.deltalat = static_cast<float>(dlat);
  double step = lon1 - lon0;
  if (step < -180.0) {
    step += 360.0;
  } else if (step > 180.0) {
    step -= 360.0;
  }
  g.deltalon = static_cast<float>(step);
  g.earth_radius_km = earth_radius_km;
  return g;
}

// The last test, on the grid as written: an increment of 0 (every point of a column on one parallel, or of a
// row on one meridian, as a projected grid of zero spacing gives) passes every spacing test above, yet the
// file would place all rows, or all columns, at the first one.
common::Result<LatLonGrid, std::string> nonzero_increments(const LatLonGrid& g) {
  if (g.deltalat == 0.0f) {
    return common::err(fmt::format(
        "grid has a latitude increment of 0 deg: all {} rows lie on the parallel of row 0, which is no lat-lon "
        "grid.  Writing DELTALAT 0 would put every row at one latitude, so this tool refuses",
        g.ny));
  }
  if (g.deltalon == 0.0f) {
    return common::err(fmt::format(
        "grid has a longitude increment of 0 deg: all {} columns lie on the meridian of column 0, which is no "
        "lat-lon grid.  Writing DELTALON 0 would put every column at one longitude, so this tool refuses",
        g.nx));
  }
  return g;
}

}  // namespace

common::Result<LatLonGrid, std::string> check_points(uint64_t nx, uint64_t ny, const std::vector<double>& lats,
                                                     const std::vector<double>& lons, uint64_t value_count,
                                                     float earth_radius_km) {
  RETURN_IF_ERROR(check_counts(nx, ny, lats.size(), lons.size(), value_count));
  const uint64_t n = nx * ny;
  // Not a number is no regular grid: the tolerance tests below would let it pass.
  for (uint64_t k = 0; k < n; ++k) {
    if (!std::isfinite(lats[k]) || !std::isfinite(lons[k])) return common::err(not_finite_text(k, nx, lats[k], lons[k]));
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
      if (over_tolerance(s - dlat)) return common::err(row_spacing_text(dlat, s, j));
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
        if (over_tolerance(e - dlon)) return common::err(column_spacing_text(dlon, e, j, i));
      }
    }
  }
  return nonzero_increments(described_grid(nx, ny, lats[0], lons[0], lons[1], dlat, earth_radius_km));
}

common::Result<LatLonGrid, std::string> check_axes(const std::vector<double>& row_lats,
                                                   const std::vector<double>& col_lons, uint64_t value_count,
                                                   float earth_radius_km) {
  // Point (j, i) lies at (row_lats[j], col_lons[i]). The per-point check then reduces to the axes: a
  // latitude never varies along a row nor a longitude between rows (both differences are exactly 0 for
  // finite coordinates), and every row repeats row 0's column spacing, so its first failure is in row 0.
  const uint64_t nx = col_lons.size(), ny = row_lats.size();
  RETURN_IF_ERROR(check_counts(nx, ny, nx * ny, nx * ny, value_count));
  // The first point without finite coordinates: the first column of a bad row, or a bad column of row 0.
  uint64_t first_bad = UINT64_MAX;
  for (uint64_t j = 0; j < ny; ++j) {
    if (!std::isfinite(row_lats[j])) {
      first_bad = j * nx;
      break;
    }
  }
  for (uint64_t i = 0; i < nx && i < first_bad; ++i) {
    if (!std::isfinite(col_lons[i])) {
      first_bad = i;
      break;
    }
  }
  if (first_bad != UINT64_MAX) {
    return common::err(not_finite_text(first_bad, nx, row_lats[first_bad / nx], col_lons[first_bad % nx]));
  }
  const double dlat = row_lats[1] - row_lats[0];
  const double dlon = wrap(col_lons[1] - col_lons[0]);
  for (uint64_t j = 0; j + 1 < ny; ++j) {
    const double s = row_lats[j + 1] - row_lats[j];
    if (over_tolerance(s - dlat)) return common::err(row_spacing_text(dlat, s, j));
  }
  for (uint64_t i = 0; i + 1 < nx; ++i) {
    const double e = wrap(col_lons[i + 1] - col_lons[i]);
    if (over_tolerance(e - dlon)) return common::err(column_spacing_text(dlon, e, 0, i));
  }
  return nonzero_increments(described_grid(nx, ny, row_lats[0], col_lons[0], col_lons[1], dlat, earth_radius_km));
}

}  // namespace brastel
