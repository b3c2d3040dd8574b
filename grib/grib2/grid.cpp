/*
 * Turns a GRIB2 grid definition into the latitude and longitude of its points, row after row in
 * storage order. coordinates() checks the grid first and then picks a placement by template
 * number; reduced grids take their own path, since their rows differ in length. The regular
 * placement is built from two axes, which axes() also hands out alone, and the rotated one starts
 * from the regular points and turns them. The projected placements map the first point into the
 * plane, step by grid lengths and map each position back. Gaussian latitudes are looked up in a
 * computed table, for regular and reduced grids alike.
 */
#include "grib/grib2/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "grib/float_format.h"
#include "grib/gaussian.h"
#include "grib/grib2/unpack.h"

namespace grib::detail {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;
// Marks a point that has no place on the earth. As a NaN it also carries through arithmetic and
// fails comparisons, which the space view placement relies on.
constexpr double kNoCoordinate = std::numeric_limits<double>::quiet_NaN();
// Gaussian latitudes cost O(N^2); no operational grid comes near this N.
constexpr uint32_t kMaxGaussianN = 8192;
// A Gaussian row must match its table latitude to the precision the endpoints are written with.
constexpr double kGaussianTolerance = 0.002;

std::string num(double v) { return format_message_float(v); }

// Callers fill both arrays through a running index without a bounds check, so n must be the exact
// number of points their loops visit.
Grib2Coordinates sized(uint64_t n) {
  Grib2Coordinates c;
  c.lats.resize(static_cast<size_t>(n));
  c.lons.resize(static_cast<size_t>(n));
  return c;
}

// The window of Gaussian rows that a grid of nj rows starting at la1 occupies in the global table of 2N.
common::Result<std::vector<double>, GribError> gaussian_rows(const Grib2GridDefinition& g, uint32_t nj) {
  const uint32_t n = g.n;
  if (n == 0) return common::err(unpack_error("Gaussian grid has N=0; at least one parallel per hemisphere is required"));
  // This limit has to be tested before gaussian_latitudes is called, as N comes from the message
  // and sets the cost of the table.
  if (n > kMaxGaussianN) {
    return common::err(unpack_error(fmt::format("Gaussian grid N={} exceeds the supported maximum of {}", n, kMaxGaussianN)));
  }
  // NaN must be stopped here: with la1 a NaN, the comparisons below would all be false, so row 0
  // would be chosen and pass the tolerance test.
  if (!std::isfinite(g.la1) || !std::isfinite(g.la2) || std::fabs(g.la1) > 90 || std::fabs(g.la2) > 90) {
    return common::err(unpack_error(fmt::format("invalid GRIB2 latitude endpoints La1={}, La2={}", num(g.la1), num(g.la2))));
  }
  const uint64_t rows = 2 * uint64_t{n};
  if (nj > rows) {
    return common::err(unpack_error(fmt::format(
        "Gaussian grid requests Nj={} rows, but N={} defines only {} global latitudes", nj, n, rows)));
  }
  const std::vector<double> north = gaussian_latitudes(n);
  // Rows run from la1 towards la2: north to south when la1 lies north of la2.
  const bool southward = g.la1 >= g.la2;
  std::vector<double> table;
  table.reserve(static_cast<size_t>(rows));
  // north is used as running from the pole towards the equator, and mirroring it gives one
  // monotonic table. For N=2 with north = {a, b}, the southward table is a, b, -b, -a and the
  // northward one -a, -b, b, a. The second loop tests k before decrementing it, so the unsigned
  // index ends after row 0.
  if (southward) {
    for (uint32_t k = 0; k < n; ++k) table.push_back(north[k]);
    for (uint32_t k = n; k-- > 0;) table.push_back(-north[k]);
  } else {
    for (uint32_t k = 0; k < n; ++k) table.push_back(-north[k]);
    for (uint32_t k = n; k-- > 0;) table.push_back(north[k]);
  }
  // Takes the row nearest to la1, the first one on a tie; the tolerance test that follows decides
  // whether it is a match at all.
  size_t start = 0;
  for (size_t k = 1; k < table.size(); ++k) {
    if (std::fabs(table[k] - g.la1) < std::fabs(table[start] - g.la1)) start = k;
  }
  if (std::fabs(table[start] - g.la1) > kGaussianTolerance) {
    return common::err(unpack_error(fmt::format("Gaussian La1={} does not match an N={} latitude (nearest is {})",
                                                num(g.la1), n, num(table[start]))));
  }
  if (start + nj > table.size()) {
    return common::err(unpack_error(fmt::format(
        "Gaussian latitude window starts at row {} and requests {} rows, beyond the {} rows defined by N={}", start,
        nj, rows, n)));
  }
  std::vector<double> window(table.begin() + static_cast<ptrdiff_t>(start),
                             table.begin() + static_cast<ptrdiff_t>(start + nj));
  // Checking the far end as well catches an nj or la2 that disagrees with the rest, since la1
  // alone fixes where the window starts. With nj = 0 the window is empty and has no last row to
  // compare.
  if (!window.empty() && std::fabs(window.back() - g.la2) > kGaussianTolerance) {
    return common::err(unpack_error(fmt::format("Gaussian La2={} is inconsistent with La1={}, Nj={}, N={}; expected {}",
                                                num(g.la2), num(g.la1), nj, n, num(window.back()))));
  }
  return window;
}

// Signed step in degrees between columns, negative when bit 0x80 is set. The end longitude is
// first moved by a turn if needed, so that it lies in the scanning direction: eastward from 350 to
// 10 gives 370 - 350 = 20, and westward from 10 to 350 gives -10 - 10 = -20. With three columns
// the steps are 10 and -10. A single column has no step, which also avoids a division by zero.
double regular_longitude_step(const Grib2GridDefinition& g, uint32_t ni) {
  if (ni < 2) return 0;
  const bool westward = (g.scanning_mode & 0x80) != 0;
  const double east_end = g.lo2 < g.lo1 ? g.lo2 + 360 : g.lo2;
  const double span = east_end - g.lo1;
  const double west_end = g.lo2 > g.lo1 ? g.lo2 - 360 : g.lo2;
  const double span_w = west_end - g.lo1;
  if (std::isfinite(g.di) && g.di > 0) {
    if (westward) return -g.di;
    // Eastward, the endpoints win over di, so the last column lands on lo2 even if di was rounded.
    // Equal endpoints give no span to divide, and di is then needed to keep the columns apart.
    return span == 0 ? g.di : span / (ni - 1.0);
  }
  return (westward ? span_w : span) / (ni - 1.0);
}

// Places the points as a regular grid in the rotated frame, then turns them into true coordinates
// by spherical trigonometry. With the southern pole at lat_sp = -90, theta is 90 degrees, st is 1
// and ct is 0, so latitudes come back unchanged and longitudes shift by lon_sp - rotation.
common::Result<Grib2Coordinates, GribError> rotated_points(const Grib2GridDefinition& g, uint64_t n) {
  ASSIGN_OR_RETURN(Grib2Coordinates c, regular_latlon_points(g, g.ni, g.nj, n));
  const double theta = -g.lat_sp * kDegToRad;
  const double st = std::sin(theta), ct = std::cos(theta);
  const double lon_sp = g.lon_sp * kDegToRad;
  for (size_t k = 0; k < c.lats.size(); ++k) {
    const double phi = c.lats[k] * kDegToRad;
    const double lam = (c.lons[k] - g.rotation) * kDegToRad;
    const double lat = std::asin(ct * std::cos(lam) * std::cos(phi) + st * std::sin(phi)) * kRadToDeg;
    double lon = (std::atan2(std::cos(phi) * std::sin(lam), st * std::cos(lam) * std::cos(phi) - ct * std::sin(phi)) +
                  lon_sp) * kRadToDeg;
    // The result lies in [-180, 360). Here 360 itself becomes 0, whereas fold_high would keep it.
    lon = fold_low(lon);
    if (lon >= 360) lon = std::fmod(lon, 360.0);
    c.lats[k] = lat;
    c.lons[k] = lon;
  }
  return c;
}

// Fold once, as the projected placements do: down when above 360, else up when below -180.
double fold_once(double lon) {
  // Both helpers remove as many whole turns as needed, so one call is enough however far out lon
  // lies; -180 and 360 pass unchanged.
  if (lon > 360) return fold_high(lon);
  if (lon < -180) return fold_low(lon);
  return lon;
}

// Row j of a projected grid lies j grid lengths along +y from the row of the first point (la1, lo1): the
// scanning mode's j direction is not consulted, so row 0 of the values is the row through (la1, lo1)
// whatever bit 0x40 says. Columns run towards +x from lo1, and bit 0x80 set lays them out the other way
// (the layout column of column i is ni - 1 - i), as ecCodes places them.
struct ProjectedLayout {
  bool i_negative;
  uint32_t ni;
  // With ni = 4 and bit 0x80 set, columns 0 to 3 map to 3, 2, 1, 0, so the last value of the row
  // sits at lo1. The 1.0 makes the subtraction run in double, not in unsigned arithmetic.
  double col(uint32_t i) const { return i_negative ? ni - 1.0 - i : i; }
};
ProjectedLayout layout_of(const Grib2GridDefinition& g) {
  return ProjectedLayout{(g.scanning_mode & 0x80) != 0, g.ni};
}

// a is the earth radius scaled by the cosine of lad, the latitude at which di and dj are true
// lengths. The first point goes forward through y = a ln tan(pi/4 + lat/2), and each row is
// inverted once, since latitude depends on y alone. Longitudes are not folded, so a row starting
// at 350 may run past 360.
Grib2Coordinates mercator_points(const Grib2GridDefinition& g, uint64_t n) {
  Grib2Coordinates c = sized(n);
  const double a = kGrib2EarthRadius * std::cos(g.lad * kDegToRad);
  const double x1 = a * g.lo1 * kDegToRad;
  const double y1 = a * std::log(std::tan(kPi / 4 + g.la1 * kDegToRad / 2));
  const ProjectedLayout l = layout_of(g);
  size_t k = 0;
  for (uint32_t j = 0; j < g.nj; ++j) {
    const double lat = (2 * std::atan(std::exp((y1 + j * g.dj) / a)) - kPi / 2) * kRadToDeg;
    for (uint32_t i = 0; i < g.ni; ++i, ++k) {
      c.lats[k] = lat;
      c.lons[k] = (x1 + l.col(i) * g.di) / a * kRadToDeg;
    }
  }
  return c;
}

Grib2Coordinates polar_stereographic_points(const Grib2GridDefinition& g, uint64_t n) {
  Grib2Coordinates c = sized(n);
  const bool south = (g.projection_center & 0x80) != 0;
  // k_r ties distance from the pole to latitude: rho = k_r * tan(half the angle from the pole).
  // The forward step below and the atan(rho / k_r) in the loop must use the same value, or the
  // first point would not come back at la1.
  const double k_r = (std::sin(std::fabs(g.lad) * kDegToRad) + 1) * 0.5 * 12742458.0;
  const double dl1 = (g.lo1 - g.lov) * kDegToRad;
  const double la1 = g.la1 * kDegToRad;
  double x1, y1;
  // The pole is the origin and the meridian lov runs along -y in the north and +y in the south.
  // The atan2 calls in the loop undo exactly this choice of sign, so the two places must change
  // together.
  if (!south) {
    const double rho1 = k_r * std::tan(kPi / 4 - la1 / 2);
    x1 = rho1 * std::sin(dl1);
    y1 = -rho1 * std::cos(dl1);
  } else {
    const double rho1 = k_r * std::tan(kPi / 4 + la1 / 2);
    x1 = rho1 * std::sin(dl1);
    y1 = rho1 * std::cos(dl1);
  }
  const ProjectedLayout l = layout_of(g);
  size_t k = 0;
  for (uint32_t j = 0; j < g.nj; ++j) {
    const double y = y1 + j * g.dj;
    for (uint32_t i = 0; i < g.ni; ++i, ++k) {
      const double x = x1 + l.col(i) * g.di;
      const double rho = std::sqrt(x * x + y * y);
      double lat;
      if (std::fabs(rho) < 1e-10) {
        lat = south ? -90 : 90;
      } else {
        lat = south ? (2 * std::atan(rho / k_r) - kPi / 2) * kRadToDeg : (kPi / 2 - 2 * std::atan(rho / k_r)) * kRadToDeg;
      }
      const double lon = (south ? std::atan2(x, y) : std::atan2(x, -y)) * kRadToDeg + g.lov;
      c.lats[k] = lat;
      c.lons[k] = fold_once(lon);
    }
  }
  return c;
}

Grib2Coordinates lambert_points(const Grib2GridDefinition& g, uint64_t n) {
  Grib2Coordinates c = sized(n);
  const double p1 = g.latin1 * kDegToRad, p2 = g.latin2 * kDegToRad;
  double cone;
  // With equal standard parallels the general formula would be 0/0, and the cone constant is then
  // the sine of that parallel. It is positive for a northern cone and negative for a southern one.
  if (std::fabs(g.latin1 - g.latin2) < 1e-6) {
    cone = std::sin(p1);
  } else {
    cone = (std::log(std::cos(p1)) - std::log(std::cos(p2))) /
           (std::log(std::tan(kPi / 4 + p2 / 2)) - std::log(std::tan(kPi / 4 + p1 / 2)));
  }
  const double rf = std::cos(p1) * std::pow(std::tan(kPi / 4 + p1 / 2), cone) / cone * kGrib2EarthRadius;
  const double rho1 = rf / std::pow(std::tan(kPi / 4 + g.la1 * kDegToRad / 2), cone);
  const double theta1 = (g.lo1 - g.lov) * cone * kDegToRad;
  const double x1 = rho1 * std::sin(theta1);
  // y is measured from the first point's parallel where it crosses lov, so the pole lies at y =
  // rho1 and rho1 - y is the distance back to it.
  const double y1 = rho1 - rho1 * std::cos(theta1);
  // rf, rho1 and rho share the sign of the cone constant. That keeps rf / rho positive, as pow
  // needs for a fractional exponent, and multiplying both atan2 arguments by s keeps theta at zero
  // on lov in the south too.
  const double s = cone > 0 ? 1.0 : -1.0;
  const ProjectedLayout l = layout_of(g);
  size_t k = 0;
  for (uint32_t j = 0; j < g.nj; ++j) {
    const double y = y1 + j * g.dj;
    for (uint32_t i = 0; i < g.ni; ++i, ++k) {
      const double x = x1 + l.col(i) * g.di;
      const double rho = s * std::sqrt(x * x + (rho1 - y) * (rho1 - y));
      const double theta = std::atan2(s * x, s * (rho1 - y));
      double lat;
      // At the pole itself rf / rho would divide by zero, so the latitude is set directly.
      if (std::fabs(rho) < 1e-10) {
        lat = cone > 0 ? 90 : -90;
      } else {
        lat = (2 * std::atan(std::pow(rf / rho, 1 / cone)) - kPi / 2) * kRadToDeg;
      }
      c.lats[k] = lat;
      c.lons[k] = fold_once((theta / cone) * kRadToDeg + g.lov);
    }
  }
  return c;
}

// Space view: the normalized geostationary projection on the sphere. The satellite sits at distance H
// from the earth's centre; di and dj give the earth's apparent diameter in grid lengths, so one grid
// length spans 2 asin(R / H) / di radians of scan angle.
Grib2Coordinates space_view_points(const Grib2GridDefinition& g, uint64_t n) {
  Grib2Coordinates c = sized(n);
  const double r = kGrib2EarthRadius;
  const double h = g.altitude + r;
  const double a = g.di > 0 ? g.di : 1;
  const double b = g.dj > 0 ? g.dj : 1;
  const double ratio = r / h;
  // The arcsine needs a satellite outside the earth. Otherwise the angle is NaN, which spreads
  // through rx and ry to disc, and the whole grid comes out without coordinates.
  const double angular = (h > r && std::isfinite(ratio)) ? 2 * std::asin(ratio) : kNoCoordinate;
  const double rx = angular / a, ry = angular / b;
  // With both bits clear, growing i moves east and growing j moves south, since s3 below is
  // negative for a positive eta. Unlike the projected templates above, this one does consult bit
  // 0x40.
  const double sx = (g.scanning_mode & 0x80) ? -1.0 : 1.0;
  const double sy = (g.scanning_mode & 0x40) ? -1.0 : 1.0;
  const double hh = h * h - r * r;
  size_t k = 0;
  for (uint32_t j = 0; j < g.nj; ++j) {
    const double eta = sy * (j - g.yp) * ry;
    const double ce = std::cos(eta), se = std::sin(eta);
    for (uint32_t i = 0; i < g.ni; ++i, ++k) {
      const double xi = sx * (i - g.xp) * rx;
      const double cx = std::cos(xi), sxi = std::sin(xi);
      // Distance sn along the line of sight solves sn^2 - 2 cc sn + hh = 0 for the sphere. A
      // negative disc means the ray misses the earth; the negated test also catches NaN.
      const double cc = h * cx * ce;
      const double disc = cc * cc - hh;
      if (!(disc >= 0)) {
        c.lats[k] = kNoCoordinate;
        c.lons[k] = kNoCoordinate;
        continue;
      }
      // The smaller root is the near, visible side. s1, s2 and s3 are then coordinates from the
      // earth's centre, s1 pointing to the satellite. Looking straight down, cc = h and disc = r *
      // r, so sn = h - r and s1 = r, giving latitude 0 and longitude lop.
      const double sn = cc - std::sqrt(disc);
      const double s1 = h - sn * cx * ce;
      const double s2 = sn * sxi * ce;
      const double s3 = -sn * se;
      c.lats[k] = std::atan(s3 / std::sqrt(s1 * s1 + s2 * s2)) * kRadToDeg;
      c.lons[k] = fold_once(std::atan(s2 / s1) * kRadToDeg + g.lop);
    }
  }
  return c;
}

common::Result<Grib2Coordinates, GribError> reduced_points(const Grib2GridDefinition& g) {
  if (!g.pl) {
    return common::err(GribError::parse("reduced (quasi-regular) grid carries no pl array; its points cannot be placed"));
  }
  const std::vector<uint32_t>& pl = *g.pl;
  // Summed in 64 bits, so large row counts cannot wrap round and slip under the limit below.
  uint64_t total = 0;
  for (uint32_t v : pl) total += v;
  if (total > kGrib2MaxPoints) {
    return common::err(unpack_error(
        fmt::format("reduced grid has {} points which exceeds the 100M sanity limit for coordinates", total)));
  }
  if (g.number_of_points != 0 && total != g.number_of_points) {
    return common::err(unpack_error(fmt::format(
        "reduced grid rows hold {} points but Section 3 declares {} data points", total, g.number_of_points)));
  }
  // Rows past the end of the list hold no points, so only the listed rows are placed.
  const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(g.nj, pl.size()));
  std::vector<double> row_lats;
  // Without a Gaussian N, latitudes are spaced evenly. The divisor comes from nj and not from the
  // number of listed rows, so a short list still gets the latitudes of its own rows.
  if (g.template_number == 40 && g.n != 0) {
    ASSIGN_OR_RETURN(row_lats, gaussian_rows(g, g.nj));
  } else {
    row_lats.resize(rows);
    for (uint32_t j = 0; j < rows; ++j) row_lats[j] = g.nj == 1 ? g.la1 : g.la1 + j * (g.la2 - g.la1) / (g.nj - 1.0);
  }
  // A global quasi-regular grid spaces every row's points evenly around the whole parallel; a regional
  // one spaces them between its two meridians.
  uint32_t widest = 0;
  for (uint32_t v : pl) widest = std::max(widest, v);
  // Global means that one more step of the widest row after lo2 closes the circle, to within half
  // a step. With 360 points from 0 to 359 the sum is 359 + 1 - 360 = 0; ending at 100 it is -259,
  // so that grid is regional.
  const bool global = widest > 0 && std::fabs((g.lo2 - g.lo1) + 360.0 / widest - 360.0) < 360.0 / widest / 2;
  Grib2Coordinates c = sized(total);
  size_t k = 0;
  for (uint32_t j = 0; j < rows; ++j) {
    const uint32_t m = pl[j];
    for (uint32_t i = 0; i < m; ++i, ++k) {
      c.lats[k] = row_lats[j];
      // A single point would make the regional divisor zero. Otherwise a global row of 4 from 0
      // gives 0, 90, 180, 270, without repeating the start, while a regional row of 4 from 10 to
      // 40 gives 10, 20, 30, 40, both ends included.
      if (m == 1) {
        c.lons[k] = g.lo1;
      } else if (global) {
        c.lons[k] = g.lo1 + i * (360.0 / m);
      } else {
        c.lons[k] = g.lo1 + i * (g.lo2 - g.lo1) / (m - 1.0);
      }
    }
  }
  return c;
}

// Refuses the two modes that change the storage order of the points. Bits 0x80 and 0x40 pass: the
// placements deal with direction themselves, and latitude rows simply run from la1 to la2.
common::Result<void, GribError> check_scanning_mode(uint8_t mode) {
  if (mode & 0x20) {
    return common::err(unpack_error(fmt::format(
        "GRIB2 scanning mode 0x{:02x} stores adjacent points in the j direction (flag 0x20); only row-by-row "
        "storage is supported, so the values would not match their coordinates",
        mode)));
  }
  if (mode & 0x10) {
    return common::err(unpack_error(fmt::format(
        "GRIB2 scanning mode 0x{:02x} alternates the row direction (flag 0x10); only rows scanned in one "
        "direction are supported, so the values would not match their coordinates",
        mode)));
  }
  return {};
}

}  // namespace

// Maps values above 360 into (0, 360]: 370 becomes 10 and 720 becomes 360, not 0. Anything else,
// NaN included, is returned as it is.
double fold_high(double lon) {
  if (!(lon > 360)) return lon;
  const double r = std::fmod(lon, 360.0);
  return r == 0 ? 360.0 : r;
}

// Maps values below -180 into [-180, 180). For -190, adding 180 gives -10, which fmod keeps;
// adding a turn gives 350, and the result is 170.
double fold_low(double lon) {
  if (!(lon < -180)) return lon;
  double r = std::fmod(lon + 180.0, 360.0);
  if (r < 0) r += 360.0;
  // A tiny negative remainder plus 360 can round to exactly 360, which would yield 180, outside
  // the range.
  if (r >= 360.0) r = 0;
  return r - 180.0;
}

common::Result<Grib2Axes, GribError> regular_latlon_axes(const Grib2GridDefinition& g, uint32_t ni, uint32_t nj) {
  Grib2Axes a;
  a.lats.resize(nj);
  if (g.template_number == 40) {
    ASSIGN_OR_RETURN(a.lats, gaussian_rows(g, nj));
  } else {
    // The step comes from the endpoints, not from dj: 50 to 40 in three rows gives -5 and the rows
    // 50, 45, 40. A single row has step 0.
    const double dphi = nj >= 2 ? (g.la2 - g.la1) / (nj - 1.0) : 0.0;
    for (uint32_t j = 0; j < nj; ++j) a.lats[j] = g.la1 + j * dphi;
  }
  const double dlam = regular_longitude_step(g, ni);
  a.lons.resize(ni);
  // Multiplying by i, not adding up steps, keeps rounding errors from accumulating. From 350 with
  // a step of 10 the columns read 350, 360, 10.
  for (uint32_t i = 0; i < ni; ++i) a.lons[i] = fold_low(fold_high(g.lo1 + i * dlam));
  return a;
}

common::Result<Grib2Coordinates, GribError> regular_latlon_points(const Grib2GridDefinition& g, uint32_t ni,
                                                                 uint32_t nj, uint64_t n) {
  ASSIGN_OR_RETURN(const Grib2Axes a, regular_latlon_axes(g, ni, nj));
  // Every row repeats one latitude and the same longitudes: filled row by row into reserved space, the
  // two arrays are written once each, with no zero-fill pass before.
  Grib2Coordinates c;
  c.lats.reserve(static_cast<size_t>(n));
  c.lons.reserve(static_cast<size_t>(n));
  for (uint32_t j = 0; j < nj; ++j) {
    c.lats.insert(c.lats.end(), ni, a.lats[j]);
    c.lons.insert(c.lons.end(), a.lons.begin(), a.lons.end());
  }
  // Both callers here pass n = ni * nj, for which these calls change nothing; point k = j * ni + i
  // holds row j and column i.
  c.lats.resize(static_cast<size_t>(n));
  c.lons.resize(static_cast<size_t>(n));
  return c;
}

}  // namespace grib::detail

namespace grib {

namespace {

// The checks before placement, in their order; a grid that passes with no points gets empty vectors.
common::Result<uint64_t, GribError> placeable_points(const Grib2GridDefinition& g) {
  using namespace detail;
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 and pass for an empty
  // grid.
  const uint64_t n = uint64_t{g.ni} * g.nj;
  if (auto unplaced = g.unplaced_template()) return common::err(std::move(*unplaced));
  RETURN_IF_ERROR(check_scanning_mode(g.scanning_mode));
  if (n > kGrib2MaxPoints) {
    return common::err(GribError::unpack(fmt::format(
        "grid of {}x{} points exceeds the 100M sanity limit for coordinates", g.ni, g.nj)));
  }
  // An empty grid leaves before the count comparison, so it passes whatever count Section 3
  // declares.
  if (n == 0) return n;
  // One point per value: a grid whose dimensions disagree with its own point count would hand out
  // coordinates that match no value.
  if (g.number_of_points != 0 && n != g.number_of_points) {
    return common::err(GribError::unpack(fmt::format(
        "grid of {}x{} points does not match the {} data points that Section 3 declares", g.ni, g.nj,
        g.number_of_points)));
  }
  return n;
}

}  // namespace

std::optional<GribError> Grib2GridDefinition::unplaced_template() const {
  // This list has to match the switch in coordinates(), whose default case is the space view: a
  // template added here alone would be placed as template 90.
  switch (template_number) {
    case 0: case 1: case 10: case 20: case 30: case 40: case 90: return std::nullopt;
    default:
      return GribError::unsupported_template(
          template_number,
          "grid definition (Section 3; supporting it needs this template's point placement implemented in grib2/grid)");
  }
}

common::Result<Grib2Coordinates, GribError> Grib2GridDefinition::coordinates() const {
  using namespace detail;
  // ni does not give the row length of a reduced grid, so placeable_points cannot serve;
  // reduced_points applies the size limit and the count check to the sum of pl.
  if (reduced) {
    RETURN_IF_ERROR(check_scanning_mode(scanning_mode));
    return reduced_points(*this);
  }
  ASSIGN_OR_RETURN(const uint64_t n, placeable_points(*this));
  if (n == 0) return Grib2Coordinates{};
  switch (template_number) {
    case 0: case 40: return regular_latlon_points(*this, ni, nj, n);
    case 1: return rotated_points(*this, n);
    case 10: return mercator_points(*this, n);
    case 20: return polar_stereographic_points(*this, n);
    case 30: return lambert_points(*this, n);
    default: return space_view_points(*this, n);
  }
}

// An empty optional means that there are no axes to give, because the grid is reduced, of another
// template or without points. A grid that fails the checks is an error instead, as in
// coordinates().
common::Result<std::optional<Grib2Axes>, GribError> Grib2GridDefinition::axes() const {
  if (reduced || (template_number != 0 && template_number != 40)) return std::optional<Grib2Axes>{};
  ASSIGN_OR_RETURN(const uint64_t n, placeable_points(*this));
  if (n == 0) return std::optional<Grib2Axes>{};
  ASSIGN_OR_RETURN(Grib2Axes a, detail::regular_latlon_axes(*this, ni, nj));
  return std::optional<Grib2Axes>(std::move(a));
}

}  // namespace grib
