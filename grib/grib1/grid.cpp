/*
 * Turns a decoded GRIB1 grid description into coordinates: a list of points in scan order or,
 * where the grid allows it, one axis of latitudes and one of longitudes. Requests pass
 * check_placeable first and then go to the function for their grid kind. Latitude/longitude and
 * Gaussian grids are built as two axes that are expanded into points on demand. The projected
 * grids put the first point on a plane in metres, step across it and invert the projection point
 * by point. No state is kept between calls, and inconsistent input comes back as an error, never
 * as a partial list.
 */
#include "grib/grib1/grid.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "common/checked.h"
#include "grib/float_format.h"
#include "grib/gaussian.h"
#include "grib/grib1/unpack.h"

namespace grib::detail {
namespace {

using common::err;

constexpr double kPi = std::numbers::pi;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadianOfPi = 180.0 / kPi;
// Latitudes and longitudes are stored in millidegrees; endpoints agree when within two of them.
constexpr double kEndpointTolerance = 0.002;
// Serves as the zero test for the longitude span in grib1_longitudes; a span must exceed it to
// yield a step.
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// tan(pi/2) in double precision: stands for the pole as the origin of the Lambert cone.
constexpr double kTanHalfPi = 1.633123935319537e16;
// R (1 + sin 60 deg): the polar stereographic scale, true at 60 degrees.
constexpr double kPolarScale = 11881860.777835298;

// With none of these three flags set, i runs east, j runs south and the points of a row are
// consecutive. Each flag reverses one of those, so 0x40 alone means west to east, south to north,
// row by row.
constexpr uint8_t kScanWestward = 0x80;
constexpr uint8_t kScanNorthward = 0x40;
constexpr uint8_t kScanColumnMajor = 0x20;
constexpr uint8_t kScanReserved = 0x1F;

std::string num(double v) { return format_message_float(v); }

// The point bound of a grid of columns x rows, checked before anything is allocated for its points.
common::Result<uint64_t, GribError> bounded_points(uint64_t columns, uint64_t rows) {
  // checked_mul yields no value on overflow, so a wrapped product cannot slip under the limit.
  const auto n = common::checked_mul(columns, rows);
  if (!n || *n > kGrib1MaxPoints)
    return err(unpack_error(fmt::format("GRIB1 grid declares {}x{} points; at most {} points per message are supported",
                                        columns, rows, kGrib1MaxPoints)));
  return *n;
}

// Calls place(i, j) for every point in scan order and collects the points; `place` returns false (after
// storing its error) when a point cannot be placed.
template <typename Place>
common::Result<std::vector<Grib1Point>, GribError> in_scan_order(uint64_t columns, uint64_t rows, uint8_t scanning,
                                                                 Place place) {
  ASSIGN_OR_RETURN(const uint64_t n, bounded_points(columns, rows));
  std::vector<Grib1Point> points;
  points.reserve(n);
  // The flag only chooses which index moves fastest; direction lies in the signed steps that the
  // callers apply. For 3 columns and 2 rows the order of (i, j) is (0,0), (1,0), (2,0), (0,1) and
  // so on by rows, but (0,0), (0,1), (1,0) and so on by columns.
  const bool column_major = (scanning & kScanColumnMajor) != 0;
  const uint64_t outer = column_major ? columns : rows;
  const uint64_t inner = column_major ? rows : columns;
  for (uint64_t a = 0; a < outer; ++a) {
    for (uint64_t b = 0; b < inner; ++b) {
      const uint64_t i = column_major ? a : b;
      const uint64_t j = column_major ? b : a;
      Grib1Point p;
      // The first point that fails ends the walk, and its error replaces the whole list.
      RETURN_IF_ERROR(place(i, j, &p));
      points.push_back(p);
    }
  }
  return points;
}

// The points of a grid whose point (i, j) lies at (lats[j], lons[i]), in scan order.
common::Result<std::vector<Grib1Point>, GribError> axes_in_scan_order(const Grib1Axes& axes, uint8_t scanning) {
  return in_scan_order(axes.lons.size(), axes.lats.size(), scanning, [&](uint64_t i, uint64_t j, Grib1Point* p) {
    p->lat = axes.lats[j];
    p->lon = axes.lons[i];
    return common::Result<common::Unit, GribError>(common::Unit{});
  });
}

// Rejects latitudes off the globe and endpoints that run against the j direction. The tolerance
// absorbs rounding: scanning south from La1=10, La2=10.001 passes and La2=10.003 does not.
common::Result<common::Unit, GribError> check_latitude_endpoints(double la1, double la2, uint8_t scanning) {
  if (!std::isfinite(la1) || !std::isfinite(la2) || std::fabs(la1) > 90 || std::fabs(la2) > 90)
    return err(unpack_error(fmt::format("invalid GRIB1 latitude endpoints La1={}, La2={}", num(la1), num(la2))));
  const bool northward = (scanning & kScanNorthward) != 0;
  if (!northward && la2 > la1 + kEndpointTolerance)
    return err(unpack_error(fmt::format("GRIB1 latitude endpoints La1={}, La2={} disagree with negative j scanning",
                                        num(la1), num(la2))));
  if (northward && la1 > la2 + kEndpointTolerance)
    return err(unpack_error(fmt::format("GRIB1 latitude endpoints La1={}, La2={} disagree with positive j scanning",
                                        num(la1), num(la2))));
  return common::Unit{};
}

// ((lon + 180) mod 360 + 360) mod 360 - 180: into [-180, 180) in a fixed number of steps, whatever the
// magnitude; a longitude that is not finite cannot be placed at all.
common::Result<double, GribError> fold_longitude(double lon, const char* kind, uint64_t i, uint64_t j) {
  if (!std::isfinite(lon))
    return err(unpack_error(fmt::format("{} grid point ({}, {}) has non-finite longitude {}", kind, i, j, num(lon))));
  // fmod keeps the sign of its argument, hence the added turn and the second fmod: -190 goes
  // through -10, 350 and 350 to 170, and 350 goes through 170, 530 and 170 to -10. Exactly 180
  // becomes -180.
  return std::fmod(std::fmod(lon + 180.0, 360.0) + 360.0, 360.0) - 180.0;
}

common::Result<common::Unit, GribError> check_scanning(uint8_t s) {
  // A mode of 0x41, for example, is refused and 0x01 is reported as its reserved part.
  if (s & kScanReserved)
    return err(unpack_error(
        fmt::format("GRIB1 scanning mode 0x{:02x} sets reserved bit(s) 0x{:02x}", s, s & kScanReserved)));
  return common::Unit{};
}

}  // namespace

// The result is signed and is added once per column. A given Di takes precedence and only receives
// its sign from the scan direction; Lo2 shapes the step only when Di is missing.
common::Result<double, GribError> grib1_longitudes(uint64_t count, bool i_negative, double lo1, double lo2,
                                                   double di) {
  if (!std::isfinite(lo1) || !std::isfinite(lo2) || std::fabs(lo1) > 360 || std::fabs(lo2) > 360)
    return err(unpack_error(fmt::format("invalid GRIB1 longitude endpoints Lo1={}, Lo2={}", num(lo1), num(lo2))));
  // A single column has no step, and the division by count - 1 below would be by zero.
  if (count < 2) return 0.0;
  if (std::isfinite(di) && di > 0) return i_negative ? -di : di;
  // NaN, which the parser stores for a missing Di, passes this test, and so does zero; both go on
  // to the derivation from the endpoints.
  if (std::isfinite(di) && di < 0)
    return err(unpack_error(fmt::format("GRIB1 Di must be a positive magnitude or missing, got {}", num(di))));
  // Di missing: the span from Lo1 to Lo2 in the scan direction. |span| <= 720 here; the remainder gives
  // exactly what whole turns of 360 would, without a loop.
  double span = lo2 - lo1;
  if (i_negative && span > 0) {
    span = std::fmod(span, 360.0);
    // fmod may leave exactly zero. Shifting that by a turn would make a full circle out of
    // coinciding endpoints, so it stays zero and is refused below.
    if (span > 0) span -= 360.0;
  } else if (!i_negative && span < 0) {
    span = std::fmod(span, 360.0);
    if (span < 0) span += 360.0;
  }
  if (std::fabs(span) <= kMachineEpsilon)
    return err(unpack_error("GRIB1 Di is missing and equal Lo1/Lo2 cannot determine a nonzero longitude increment"));
  return span / static_cast<double>(count - 1);
}

// The axes follow the scan directions, but do not depend on whether rows or columns are
// consecutive. Longitudes are not folded, so a row that starts at 350 and runs east continues past
// 360.
common::Result<Grib1Axes, GribError> latlon_axes(const Grib1LatLon& g) {
  if (g.ni == 0 || g.nj == 0)
    return err(unpack_error(fmt::format("regular lat/lon grid has zero dimension {}x{}", g.ni, g.nj)));
  RETURN_IF_ERROR(check_latitude_endpoints(g.la1, g.la2, g.scanning_mode));
  ASSIGN_OR_RETURN(const double dlon,
                   grib1_longitudes(g.ni, (g.scanning_mode & kScanWestward) != 0, g.lo1, g.lo2, g.di));
  const bool northward = (g.scanning_mode & kScanNorthward) != 0;
  // Dj is a magnitude that takes its sign from the j direction. Without it the step comes from the
  // endpoints, whose order has already been checked, so the sign comes out right by itself. A
  // single row must not reach the division by Nj - 1.
  double dlat;
  if (std::isfinite(g.dj) && g.dj > 0) {
    dlat = northward ? g.dj : -g.dj;
  } else if (g.nj <= 1) {
    dlat = 0;
  } else {
    dlat = (g.la2 - g.la1) / static_cast<double>(g.nj - 1);
  }
  // Tests Nj and Dj against La2: La1=90, Nj=181 and Dj=1 scanning south end at 90 - 180 = -90. For
  // a single row this requires La1 and La2 to agree.
  const double last = g.la1 + static_cast<double>(g.nj - 1) * dlat;
  if (std::fabs(last - g.la2) > kEndpointTolerance)
    return err(unpack_error(fmt::format("regular lat/lon La1={}, La2={}, Nj={}, Dj={} are inconsistent; expected La2={}",
                                        num(g.la1), num(g.la2), g.nj, num(g.dj), num(last))));
  RETURN_IF_ERROR(bounded_points(g.ni, g.nj));
  Grib1Axes axes;
  axes.lats.reserve(g.nj);
  axes.lons.reserve(g.ni);
  // Multiplying the index by the step, instead of adding the step repeatedly, keeps rounding
  // errors from piling up along the axis.
  for (uint64_t j = 0; j < g.nj; ++j) axes.lats.push_back(g.la1 + static_cast<double>(j) * dlat);
  for (uint64_t i = 0; i < g.ni; ++i) axes.lons.push_back(g.lo1 + static_cast<double>(i) * dlon);
  return axes;
}

common::Result<std::vector<Grib1Point>, GribError> latlon_points(const Grib1LatLon& g) {
  ASSIGN_OR_RETURN(const Grib1Axes axes, latlon_axes(g));
  return axes_in_scan_order(axes, g.scanning_mode);
}

// Gaussian rows are not evenly spaced, so they are cut as a window of Nj consecutive entries from
// the table of all 2N latitudes. La1 finds the start of the window and La2 confirms its end, which
// lets a regional grid use part of the global table.
common::Result<Grib1Axes, GribError> gaussian_axes(const Grib1Gaussian& g) {
  if (g.ni == 0 || g.nj == 0) return err(unpack_error(fmt::format("Gaussian grid has zero dimension {}x{}", g.ni, g.nj)));
  if (g.n == 0) return err(unpack_error("Gaussian grid has N=0; at least one parallel per hemisphere is required"));
  RETURN_IF_ERROR(check_latitude_endpoints(g.la1, g.la2, g.scanning_mode));
  const uint64_t rows_defined = 2 * uint64_t{g.n};
  if (rows_defined < g.nj)
    return err(unpack_error(fmt::format("Gaussian grid requests Nj={} rows, but N={} defines only {} global latitudes",
                                        g.nj, g.n, rows_defined)));
  // Tested before the table is computed, because its size grows with N.
  if (g.n > kMaxGaussianN)
    return err(unpack_error(fmt::format("Gaussian grid has N={}; at most N={} parallels per hemisphere are supported",
                                        g.n, kMaxGaussianN)));
  const std::vector<double> north = gaussian_latitudes(g.n);
  const bool northward = (g.scanning_mode & kScanNorthward) != 0;
  std::vector<double> table;
  table.reserve(rows_defined);
  // One hemisphere is computed and the other is its mirror image, negated and reversed. With N=2
  // and northern latitudes a, b the table is a, b, -b, -a, or -a, -b, b, a when scanning
  // northward, so the window can run forward through it in both cases.
  if (!northward) {
    for (double v : north) table.push_back(v);
    for (auto it = north.rbegin(); it != north.rend(); ++it) table.push_back(-*it);
  } else {
    for (double v : north) table.push_back(-v);
    for (auto it = north.rbegin(); it != north.rend(); ++it) table.push_back(*it);
  }
  if (table.empty()) return err(unpack_error("Gaussian latitude table is empty"));
  uint64_t start = 0;
  // Finds the entry nearest to La1; on a tie the earlier row is kept. Some entry is always
  // nearest, so the tolerance test after the loop decides whether it is a match.
  for (uint64_t k = 1; k < table.size(); ++k) {
    if (std::fabs(table[k] - g.la1) < std::fabs(table[start] - g.la1)) start = k;
  }
  if (std::fabs(table[start] - g.la1) > kEndpointTolerance)
    return err(unpack_error(fmt::format("Gaussian La1={} does not match an N={} latitude (nearest is {})", num(g.la1),
                                        g.n, num(table[start]))));
  // The window is half open. With N=2 and start 1, Nj=3 ends at 4 and fits, while Nj=4 would end
  // at 5, beyond the four rows.
  const auto window_end = common::checked_add(start, g.nj);
  if (!window_end) return err(unpack_error("Gaussian latitude window overflows"));
  if (*window_end > rows_defined)
    return err(unpack_error(fmt::format(
        "Gaussian latitude window starts at row {} and requests {} rows, beyond the {} rows defined by N={}", start,
        g.nj, rows_defined, g.n)));
  if (*window_end == start) return err(unpack_error("Gaussian latitude window is empty"));
  const double last = table[*window_end - 1];
  if (std::fabs(last - g.la2) > kEndpointTolerance)
    return err(unpack_error(fmt::format("Gaussian La2={} is inconsistent with La1={}, Nj={}, N={}; expected {}",
                                        num(g.la2), num(g.la1), g.nj, g.n, num(last))));
  ASSIGN_OR_RETURN(const double dlon,
                   grib1_longitudes(g.ni, (g.scanning_mode & kScanWestward) != 0, g.lo1, g.lo2, g.di));
  if (!common::checked_mul(g.ni, g.nj)) return err(unpack_error("Gaussian grid size overflows"));
  RETURN_IF_ERROR(bounded_points(g.ni, g.nj));
  Grib1Axes axes;
  // The rows are the computed table values, not La1 and La2, which are rounded to millidegrees.
  axes.lats.assign(table.begin() + static_cast<ptrdiff_t>(start), table.begin() + static_cast<ptrdiff_t>(*window_end));
  axes.lons.reserve(g.ni);
  for (uint64_t i = 0; i < g.ni; ++i) axes.lons.push_back(g.lo1 + static_cast<double>(i) * dlon);
  return axes;
}

common::Result<std::vector<Grib1Point>, GribError> gaussian_points(const Grib1Gaussian& g) {
  ASSIGN_OR_RETURN(const Grib1Axes axes, gaussian_axes(g));
  return axes_in_scan_order(axes, g.scanning_mode);
}

// Works on a cone: n is the cone constant, rho the distance from the apex and theta the angle from
// the Lov meridian. A zero dimension gives an empty list here, whereas the axis grids report an
// error.
common::Result<std::vector<Grib1Point>, GribError> lambert_conformal_points(const Grib1LambertConformal& g) {
  if (g.nx == 0 || g.ny == 0) return std::vector<Grib1Point>{};
  const double phi1 = g.latin1 * kRadiansPerDegree;
  const double phi2 = g.latin2 * kRadiansPerDegree;
  const double lambda0 = g.lov;
  double n;
  // For equal parallels the general formula would be 0 / 0, so its limit, the sine of the
  // parallel, is used: 30 and 30 give n = 0.5.
  if (std::fabs(g.latin1 - g.latin2) < 1e-6) {
    n = std::sin(phi1);
  } else {
    n = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
        (std::log(std::tan(kPi / 4 + phi2 / 2)) - std::log(std::tan(kPi / 4 + phi1 / 2)));
  }
  const double rf = kGrib1EarthRadius * std::cos(phi1) * std::pow(std::tan(kPi / 4 + phi1 / 2), n) / n;
  const double rho1 = rf / std::pow(std::tan(kPi / 4 + g.la1 * kRadiansPerDegree / 2), n);
  // Longitude differences shrink by n on the cone: with n = 0.5, a point 10 degrees east of Lov
  // has theta = 5 degrees.
  const double theta1 = n * ((g.lo1 - lambda0) * kRadiansPerDegree);
  const double x1 = rho1 * std::sin(theta1);
  const double rho0 = rf / std::pow(kTanHalfPi, n);
  const double y1 = rho0 - rho1 * std::cos(theta1);
  // The stored spacings get their direction from the scanning flags, so i and j count up from the
  // first scanned point.
  const double dx = (g.scanning_mode & kScanWestward) ? -g.dx : g.dx;
  const double dy = (g.scanning_mode & kScanNorthward) ? g.dy : -g.dy;
  return in_scan_order(g.nx, g.ny, g.scanning_mode, [&](uint64_t i, uint64_t j, Grib1Point* p)
                                                        -> common::Result<common::Unit, GribError> {
    const double x = x1 + static_cast<double>(i) * dx;
    const double y = y1 + static_cast<double>(j) * dy;
    const double rho = std::sqrt(x * x + (rho0 - y) * (rho0 - y));
    const double theta = std::atan(x / (rho0 - y));
    // At the apex the latitude is set directly, because the formula below would divide by zero;
    // the sign of n selects the pole.
    if (rho < 1e-10) {
      p->lat = std::copysign(90.0, n);
    } else {
      // rf has the sign of n, and rho must share it: a negative ratio raised to the fractional
      // power 1 / n would be NaN.
      const double rho_signed = std::copysign(rho, n);
      p->lat = (2 * std::atan(std::pow(rf / rho_signed, 1 / n)) - kPi / 2) * kDegreesPerRadianOfPi;
    }
    // Dividing by n undoes the shrinking applied to theta1, and adding Lov turns the angle back
    // into a longitude.
    ASSIGN_OR_RETURN(p->lon, fold_longitude(theta * kDegreesPerRadianOfPi / n + lambda0, "Lambert conformal", i, j));
    return common::Unit{};
  });
}

common::Result<std::vector<Grib1Point>, GribError> polar_stereographic_points(const Grib1PolarStereographic& g) {
  if (g.nx == 0 || g.ny == 0) return std::vector<Grib1Point>{};
  // Lets one set of formulas serve both poles by mirroring latitude and the y axis: 1 for the
  // north, -1 for the south.
  const double h = (g.projection_center & 0x80) ? -1.0 : 1.0;
  // At 60 degrees north this is 11881860.78 x tan(15 deg) = 3183735 m, half the Earth radius,
  // which is the radius of that parallel.
  const double rho1 = kPolarScale * std::tan(kPi / 4 - h * (g.la1 * kRadiansPerDegree) / 2);
  const double dlambda1 = (g.lo1 - g.lov) * kRadiansPerDegree;
  const double x1 = rho1 * std::sin(dlambda1);
  const double y1 = -h * rho1 * std::cos(dlambda1);
  const double dx = (g.scanning_mode & kScanWestward) ? -g.dx : g.dx;
  const double dy = (g.scanning_mode & kScanNorthward) ? g.dy : -g.dy;
  return in_scan_order(g.nx, g.ny, g.scanning_mode, [&](uint64_t i, uint64_t j, Grib1Point* p)
                                                        -> common::Result<common::Unit, GribError> {
    const double x = x1 + static_cast<double>(i) * dx;
    const double y = y1 + static_cast<double>(j) * dy;
    const double rho = std::sqrt(x * x + y * y);
    // Inverts the formula for rho1. A rho of zero gives 90 degrees times h, so the pole needs no
    // special case.
    p->lat = h * (kPi / 2 - 2 * std::atan(rho / kPolarScale)) * kDegreesPerRadianOfPi;
    // Since h * h is 1, -h * y recovers rho times the cosine used for y1. atan2 keeps the
    // quadrant, which matters because the grid may surround the pole.
    ASSIGN_OR_RETURN(p->lon,
                     fold_longitude(std::atan2(x, -h * y) * kDegreesPerRadianOfPi + g.lov, "polar stereographic", i, j));
    return common::Unit{};
  });
}

}  // namespace grib::detail

namespace grib {

using namespace detail;

namespace {

// The tests every grid's placement begins with: a grid this decoder can place, scanned in a defined order.
common::Result<common::Unit, GribError> check_placeable(const Grib1Grid& grid) {
  if (const auto* u = std::get_if<Grib1UnknownGrid>(&grid.value))
    return err(unpack_error(fmt::format("Grid coordinate generation not supported for data representation type {}",
                                        u->data_representation_type)));
  const uint8_t scanning = std::visit(
      [](const auto& g) -> uint8_t {
        // Needed only so that the visitor compiles for this alternative, which has already been
        // refused above.
        if constexpr (std::is_same_v<std::decay_t<decltype(g)>, Grib1UnknownGrid>) {
          return 0;
        } else {
          return g.scanning_mode;
        }
      },
      grid.value);
  return check_scanning(scanning);
}

}  // namespace

common::Result<std::vector<Grib1Point>, GribError> grib1_points(const Grib1Grid& grid) {
  RETURN_IF_ERROR(check_placeable(grid));
  if (const auto* g = std::get_if<Grib1LatLon>(&grid.value)) return latlon_points(*g);
  if (const auto* g = std::get_if<Grib1Gaussian>(&grid.value)) return gaussian_points(*g);
  if (const auto* g = std::get_if<Grib1LambertConformal>(&grid.value)) return lambert_conformal_points(*g);
  // This is the one alternative left after check_placeable and the branches above. std::get throws
  // for another, so a new grid kind needs its own branch first.
  return polar_stereographic_points(std::get<Grib1PolarStereographic>(grid.value));
}

// An empty optional is not an error: the grid is projected or scans by columns, so two axes in row
// order cannot describe it and the caller needs grib1_points.
common::Result<std::optional<Grib1Axes>, GribError> grib1_axes(const Grib1Grid& grid) {
  RETURN_IF_ERROR(check_placeable(grid));
  if (const auto* g = std::get_if<Grib1LatLon>(&grid.value); g && !(g->scanning_mode & kScanColumnMajor)) {
    ASSIGN_OR_RETURN(Grib1Axes axes, latlon_axes(*g));
    return std::optional<Grib1Axes>(std::move(axes));
  }
  if (const auto* g = std::get_if<Grib1Gaussian>(&grid.value); g && !(g->scanning_mode & kScanColumnMajor)) {
    ASSIGN_OR_RETURN(Grib1Axes axes, gaussian_axes(*g));
    return std::optional<Grib1Axes>(std::move(axes));
  }
  return std::optional<Grib1Axes>();
}

common::Result<std::vector<Grib1Point>, GribError> Grib1Message::coordinates() const {
  if (!gds) return err(GribError::parse("Cannot generate coordinates: no Grid Description Section (GDS) present"));
  return grib1_points(gds->grid);
}

}  // namespace grib
