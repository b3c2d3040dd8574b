// GRIB1 grid placement: the longitude increment rule, the endpoint and scanning checks, Gaussian
// windows, the projections' first points, folding and scan order, and the Gaussian latitudes themselves
// against numpy's Gauss-Legendre nodes.
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grib/float_format.h"
#include "grib/gaussian.h"
#include "grib/grib1/grid.h"
#include "grib/grib1/parser.h"

namespace grib {
namespace {

// Stands for a missing increment in these grids, and as an endpoint it is a value the placement
// must refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Covers the choice of step. A positive finite Di is taken as it is, with its sign set by the scan
// direction. NaN, infinity and zero count as missing, so the step comes from the arc between Lo1
// and Lo2 divided by count - 1. Five columns westward from 10 to 350 cover 20 degrees across the
// meridian, hence -20 / 4 = -5. With one column or none the step is 0, even for a Di of -1.
TEST(Grib1Grid, LongitudeIncrementTable) {
  struct Case {
    uint64_t count;
    bool west;
    double lo1, lo2, di;
    double step;        // when `error` is empty
    // An empty text means that the call must succeed and `step` is compared; otherwise `step` is
    // ignored.
    const char* error;  // text of the refusal
  };
  // The first two equal-endpoint refusals differ in form only: 0 to 0, and -360 to 360, which is a
  // whole number of turns. An endpoint of exactly 360 or -360 is within range and gets as far as
  // that refusal, while 360.5 is stopped by the endpoint check. A usable Di is not compared with
  // Lo2: 3 columns from 0 by 2.5 end at 5, not at 10, and still pass.
  const Case cases[] = {
      {360, false, 0, 359, kNaN, 1.0, ""},
      {5, true, 10, 350, kNaN, -20.0 / 4, ""},
      {5, false, 350, 10, kNaN, 20.0 / 4, ""},
      {3, true, -350, 350, kNaN, -20.0 / 2, ""},
      {3, false, 0, 10, 2.5, 2.5, ""},
      {3, true, 0, 10, 2.5, -2.5, ""},
      {3, false, 0, 10, 0.0, 5.0, ""},
      {3, false, 0, 10, kInf, 5.0, ""},
      {1, false, 5, 5, kNaN, 0.0, ""},
      {0, true, 5, 5, -1.0, 0.0, ""},
      {360, false, 0, 0, kNaN, 0, "GRIB1 Di is missing and equal Lo1/Lo2 cannot determine a nonzero longitude increment"},
      {3, true, -360, 360, kNaN, 0, "GRIB1 Di is missing and equal Lo1/Lo2 cannot determine a nonzero longitude increment"},
      {3, false, 360, -360, kNaN, 0, "GRIB1 Di is missing and equal Lo1/Lo2 cannot determine a nonzero longitude increment"},
      {3, false, 0, 10, -1.5, 0, "GRIB1 Di must be a positive magnitude or missing, got -1.5"},
      {3, false, kNaN, 10, 1, 0, "invalid GRIB1 longitude endpoints Lo1=NaN, Lo2=10"},
      {3, false, 0, -kInf, 1, 0, "invalid GRIB1 longitude endpoints Lo1=0, Lo2=-inf"},
      {3, false, 360.5, 0, 1, 0, "invalid GRIB1 longitude endpoints Lo1=360.5, Lo2=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.lo1) + " " + std::to_string(c.lo2));
    auto r = detail::grib1_longitudes(c.count, c.west, c.lo1, c.lo2, c.di);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      // The comparison is exact, which is why the table writes derived steps as divisions such as
      // 20.0 / 4.
      EXPECT_EQ(*r, c.step);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().debug(), std::string("Unpack(\"") + c.error + "\")");
    }
  }
}

// Wraps a grid in the least message that coordinates() accepts. Both the has_gds flag and the gds
// member are set so that they agree; the other sections keep their defaults.
Grib1Message message_with(Grib1Grid grid) {
  Grib1Message m;
  m.pds.has_gds = true;
  m.gds = Grib1GridDescription{};
  m.gds->grid = std::move(grid);
  return m;
}

// Argument order is first point, last point, then increments. In the scanning octet 0x80 means
// westward, 0x40 northward and 0x20 column by column, so 0 is eastward, southward and row by row.
Grib1LatLon latlon(uint16_t ni, uint16_t nj, double la1, double lo1, double la2, double lo2, double di, double dj,
                   uint8_t scanning) {
  Grib1LatLon g;
  g.ni = ni, g.nj = nj, g.la1 = la1, g.lo1 = lo1, g.la2 = la2, g.lo2 = lo2, g.di = di, g.dj = dj;
  g.scanning_mode = scanning;
  return g;
}

// Di is left missing, so the longitude step has to come from the endpoints: with ni = 4, Lo2 is
// 270 and the step 90. With ni = 0 the division gives an infinite Lo2, so the zero-dimension case
// also relies on dimensions being checked before longitudes.
Grib1Gaussian gaussian(uint16_t ni, uint16_t nj, uint16_t n, double la1, double la2, uint8_t scanning) {
  Grib1Gaussian g;
  g.ni = ni, g.nj = nj, g.n = n, g.la1 = la1, g.la2 = la2, g.lo1 = 0, g.lo2 = 360.0 - 360.0 / ni, g.di = kNaN;
  g.scanning_mode = scanning;
  return g;
}

// Formats a table latitude the way the messages do, so the expected texts follow the computed
// table instead of repeating its digits. Row 0 is the one nearest the north pole.
std::string nearest_text(uint16_t n, size_t row) { return format_message_float(detail::gaussian_latitudes(n)[row]); }

// Compares refusal texts in full, so a change of wording or of the order of the checks shows up
// here. The "0x2" in the zero-dimension texts is Ni x Nj, 0 by 2, and not a hexadecimal number.
TEST(Grib1Grid, PlacementRefusalsTable) {
  struct Case {
    const char* name;
    Grib1Grid grid;
    std::string debug;
  };
  Grib1UnknownGrid type1{1};
  // Some numbers behind the cases: with La1=10, Nj=3 and Dj=1 the last row is 10 - 2 * 1 = 8, so
  // La2=9 is refused. The window past the pole starts at minus table row 5, which is row 95 - 5 =
  // 90 of 96, and 90 + 10 rows go beyond the end. A full N=48 window starting at row 0 ends at row
  // 95, the negative of row 0, which is the La2 its refusal expects.
  const std::vector<Case> cases = {
      {"reserved scanning bit", Grib1Grid{latlon(2, 2, 1, 0, 0, 1, 1, 1, 0x41)},
       "Unpack(\"GRIB1 scanning mode 0x41 sets reserved bit(s) 0x01\")"},
      {"all reserved bits", Grib1Grid{gaussian(4, 2, 1, 35.264, -35.264, 0x1f)},
       "Unpack(\"GRIB1 scanning mode 0x1f sets reserved bit(s) 0x1f\")"},
      {"unknown type", Grib1Grid{type1}, "Unpack(\"Grid coordinate generation not supported for data representation type 1\")"},
      {"lat/lon zero", Grib1Grid{latlon(0, 2, 1, 0, 0, 1, 1, 1, 0)}, "Unpack(\"regular lat/lon grid has zero dimension 0x2\")"},
      {"latitude beyond pole", Grib1Grid{latlon(2, 2, 91, 0, 90, 1, 1, 1, 0)},
       "Unpack(\"invalid GRIB1 latitude endpoints La1=91, La2=90\")"},
      {"latitude NaN", Grib1Grid{latlon(2, 2, 10, 0, kNaN, 1, 1, 1, 0)},
       "Unpack(\"invalid GRIB1 latitude endpoints La1=10, La2=NaN\")"},
      {"southward but rising", Grib1Grid{latlon(2, 2, 10, 0, 20.5, 1, 1, 10.5, 0)},
       "Unpack(\"GRIB1 latitude endpoints La1=10, La2=20.5 disagree with negative j scanning\")"},
      {"northward but falling", Grib1Grid{latlon(2, 2, -10, 0, -20, 1, 1, 10, 0x40)},
       "Unpack(\"GRIB1 latitude endpoints La1=-10, La2=-20 disagree with positive j scanning\")"},
      {"Dj disagrees", Grib1Grid{latlon(2, 3, 10, 0, 9, 1, 1, 1, 0)},
       "Unpack(\"regular lat/lon La1=10, La2=9, Nj=3, Dj=1 are inconsistent; expected La2=8\")"},
      {"single row off La2", Grib1Grid{latlon(2, 1, 10, 0, 9.5, 1, 1, kNaN, 0)},
       "Unpack(\"regular lat/lon La1=10, La2=9.5, Nj=1, Dj=NaN are inconsistent; expected La2=10\")"},
      {"lat/lon Di negative", Grib1Grid{latlon(2, 2, 1, 0, 0, 1, -0.5, 1, 0)},
       "Unpack(\"GRIB1 Di must be a positive magnitude or missing, got -0.5\")"},
      {"Gaussian zero", Grib1Grid{gaussian(0, 2, 1, 35.264, -35.264, 0)},
       "Unpack(\"Gaussian grid has zero dimension 0x2\")"},
      {"Gaussian N=0", Grib1Grid{gaussian(4, 2, 0, 35.264, -35.264, 0)},
       "Unpack(\"Gaussian grid has N=0; at least one parallel per hemisphere is required\")"},
      {"Gaussian too many rows", Grib1Grid{gaussian(4, 100, 48, 88.572, -88.572, 0)},
       "Unpack(\"Gaussian grid requests Nj=100 rows, but N=48 defines only 96 global latitudes\")"},
      // Refused before the O(N^2) latitudes are computed: this one would take minutes.
      {"Gaussian N beyond the finest grid", Grib1Grid{gaussian(4, 2, 65535, 89.999, 89.997, 0)},
       "Unpack(\"Gaussian grid has N=65535; at most N=8192 parallels per hemisphere are supported\")"},
      {"Gaussian La1 off the table", Grib1Grid{gaussian(4, 96, 48, 88.0, -88.572, 0)},
       "Unpack(\"Gaussian La1=88 does not match an N=48 latitude (nearest is " + nearest_text(48, 0) + ")\")"},
      {"Gaussian window past the pole",
       Grib1Grid{gaussian(4, 10, 48, -std::round(detail::gaussian_latitudes(48)[5] * 1000) / 1000, -88.572, 0)},
       "Unpack(\"Gaussian latitude window starts at row 90 and requests 10 rows, beyond the 96 rows defined by N=48\")"},
      {"Gaussian La2 off", Grib1Grid{gaussian(4, 96, 48, 88.572, -80.0, 0)},
       "Unpack(\"Gaussian La2=-80 is inconsistent with La1=88.572, Nj=96, N=48; expected -" + nearest_text(48, 0) + "\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = message_with(c.grid).coordinates();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.debug);
  }
  // A default message has no GDS. This is refused as a Parse error, unlike the grid faults above,
  // which are Unpack errors.
  Grib1Message no_gds;
  auto r = no_gds.coordinates();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Parse(\"Cannot generate coordinates: no Grid Description Section (GDS) present\")");
}

// Checks values and order exactly, without tolerance. In the column-major case 0xE0 sets all three
// direction bits: latitude varies fastest and rises 9, 10, while longitude falls 2, 1, 0. With Dj
// missing, three rows from 0 to -1 give a step of -1 / 2 = -0.5. The single row shows that La1 and
// La2 may differ by 0.001, and that the point takes La1.
TEST(Grib1Grid, LatLonOrderAndSteps) {
  struct Case {
    const char* name;
    Grib1LatLon grid;
    std::vector<Grib1Point> want;
  };
  const std::vector<Case> cases = {
      {"row-major southward", latlon(3, 2, 10, 0, 9, 2, 1, 1, 0),
       {{10, 0}, {10, 1}, {10, 2}, {9, 0}, {9, 1}, {9, 2}}},
      {"column-major northward westward", latlon(3, 2, 9, 2, 10, 0, 1, 1, 0xE0),
       {{9, 2}, {10, 2}, {9, 1}, {10, 1}, {9, 0}, {10, 0}}},
      {"Dj missing: from the endpoints", latlon(2, 3, 0, 0, -1, 1, 1, kNaN, 0),
       {{0, 0}, {0, 1}, {-0.5, 0}, {-0.5, 1}, {-1, 0}, {-1, 1}}},
      // Longitudes are not folded for lat/lon grids.
      {"reaching 360", latlon(3, 1, 0, 358, 0, 360, kNaN, kNaN, 0), {{0, 358}, {0, 359}, {0, 360}}},
      {"single row", latlon(2, 1, 5.001, 0, 5, 1, 1, kNaN, 0), {{5.001, 0}, {5.001, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = message_with(Grib1Grid{c.grid}).coordinates();
    ASSERT_TRUE(r.ok()) << r.error().debug();
    // The size must match before the loop, which indexes the result by the expected length.
    ASSERT_EQ(r->size(), c.want.size());
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ((*r)[k].lat, c.want[k].lat) << k;
      EXPECT_EQ((*r)[k].lon, c.want[k].lon) << k;
    }
  }
}

TEST(Grib1Grid, GaussianWindowsFollowTheTable) {
  // Holds the 48 northern latitudes only, in falling order; the southern half of the grid is the
  // same values negated in reverse.
  const std::vector<double> north = detail::gaussian_latitudes(48);
  // Global, southward: rows are the table from the north pole down.
  auto global = message_with(Grib1Grid{gaussian(4, 96, 48, 88.572, -88.572, 0)}).coordinates();
  ASSERT_TRUE(global.ok()) << global.error().debug();
  ASSERT_EQ(global->size(), 4u * 96);
  for (size_t j = 0; j < 96; ++j) {
    // Row 48 is the first one south of the equator and maps to -north[47]; row 95 maps to
    // -north[0].
    const double want = j < 48 ? north[j] : -north[95 - j];
    EXPECT_EQ((*global)[j * 4].lat, want) << j;
    EXPECT_EQ((*global)[j * 4 + 3].lon, 270.0);
  }
  // A regional window, northward from the row nearest La1.
  const double la1 = -std::round(north[30] * 1000) / 1000;  // table row 30 from the south pole
  const double la2 = std::round(north[25] * 1000) / 1000;   // table row 96 - 1 - 25 = 70
  // Scanning 0x40 counts rows from the south, so the window covers rows 30 to 70, which is 41
  // rows.
  auto regional = message_with(Grib1Grid{gaussian(4, 41, 48, la1, la2, 0x40)}).coordinates();
  ASSERT_TRUE(regional.ok()) << regional.error().debug();
  ASSERT_EQ(regional->size(), 4u * 41);
  // The result must be the full-precision table latitude, not the rounded La1 that was passed in.
  EXPECT_EQ(regional->front().lat, -north[30]);
  EXPECT_EQ(regional->back().lat, north[25]);
}

TEST(Grib1Grid, GaussianLatitudesMatchNumpyLegendreNodes) {
  const std::vector<uint32_t> ns = {1, 48, 320};
  std::string list;
  for (uint32_t n : ns) list += std::to_string(n) + ",";
  // leggauss(2n) returns the nodes in rising order as sines of latitude. The script turns them
  // into degrees, reverses them to put the north first and keeps the first n, which matches the
  // order of gaussian_latitudes. repr prints enough digits to read back the same double. The
  // trailing comma in the list is valid Python and keeps a one-element list a tuple.
  const std::string cmd = std::string(TOVRA_PYTHON) +
                          " -c \"import numpy as np\nfor n in (" + list +
                          "):\n x,_=np.polynomial.legendre.leggauss(2*n)\n"
                          " print(' '.join(repr(float(v)) for v in np.degrees(np.arcsin(x))[::-1][:n]))\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  // The pipe is drained in blocks until fread returns 0, so the output may be longer than the
  // buffer.
  char buf[4096];
  while (size_t k = fread(buf, 1, sizeof buf, p)) text.append(buf, k);
  // pclose returns the exit status of the command. A failing interpreter or numpy import therefore
  // stops the test here and not later as an absent number.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream in(text);
  // The numbers are read in the order of `ns`, 1 + 48 + 320 = 369 in all; the stream skips the
  // line ends between the groups.
  for (uint32_t n : ns) {
    SCOPED_TRACE(n);
    const std::vector<double> ours = detail::gaussian_latitudes(n);
    ASSERT_EQ(ours.size(), n);
    for (uint32_t k = 0; k < n; ++k) {
      double want = 0;
      ASSERT_TRUE(in >> want);
      EXPECT_NEAR(ours[k], want, 1e-9) << k;
      // Latitudes must fall strictly, so a root found twice fails even if it lies within the
      // tolerance. The guard keeps k - 1 from wrapping at the first row.
      if (k > 0) {
        EXPECT_LT(ours[k], ours[k - 1]);
      }
    }
  }
  EXPECT_TRUE(detail::gaussian_latitudes(0).empty());
}

// Dx and Dy are in metres, angles in degrees. Equal latin1 and latin2 give a tangent cone,
// different ones a secant cone.
Grib1LambertConformal lambert(double latin1, double latin2, uint8_t scanning) {
  // The shape of NCEP's grid 212 (40 km, tangent at 25N).
  Grib1LambertConformal g;
  g.nx = 185, g.ny = 129, g.la1 = 12.19, g.lo1 = -133.459, g.lov = -95, g.dx = 40635, g.dy = 40635;
  g.latin1 = latin1, g.latin2 = latin2, g.scanning_mode = scanning;
  return g;
}

TEST(Grib1Grid, ProjectionsStartAtTheirFirstPoint) {
  // The southern grid: 0x80 in projection_center selects the south pole.
  Grib1PolarStereographic ps;
  ps.nx = 3, ps.ny = 2, ps.la1 = -20.826, ps.lo1 = 145.0, ps.lov = -80, ps.dx = 190500, ps.dy = 190500;
  ps.projection_center = 0x80, ps.scanning_mode = 0x40;
  // The northern twin mirrors the first latitude and clears the centre flag. It also scans
  // southward, so both j directions are covered.
  Grib1PolarStereographic ps_north = ps;
  ps_north.la1 = 20.826, ps_north.projection_center = 0, ps_north.scanning_mode = 0;
  const std::vector<std::pair<const char*, Grib1Grid>> cases = {
      {"Lambert tangent", Grib1Grid{lambert(25, 25, 0x40)}},
      {"Lambert secant", Grib1Grid{lambert(30, 60, 0x40)}},
      {"Lambert southward westward", Grib1Grid{lambert(33, 45, 0x80)}},
      {"polar south", Grib1Grid{ps}},
      {"polar north southward", Grib1Grid{ps_north}},
  };
  for (const auto& [name, grid] : cases) {
    SCOPED_TRACE(name);
    auto r = message_with(grid).coordinates();
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_EQ(r->size(), grid.point_count());
    double la1 = 0, lo1 = 0;
    // The variant's alternatives share no base class, so the first point is read through a
    // visitor. Grib1UnknownGrid has no la1 or lo1, and `if constexpr` drops the assignment for it;
    // without that the lambda would not compile.
    std::visit(
        [&](const auto& g) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(g)>, Grib1UnknownGrid>) la1 = g.la1, lo1 = g.lo1;
        },
        grid.value);
    // Projected points are compared within 1e-9 degree, unlike the exact checks for lat/lon grids.
    EXPECT_NEAR(r->front().lat, la1, 1e-9);
    EXPECT_NEAR(r->front().lon, lo1, 1e-9);
    // Assertions are used so that one bad point ends the test instead of reporting up to 185 * 129
    // = 23865 of them. The longitude range is half open: 180 itself must appear as -180.
    for (const auto& p : *r) {
      ASSERT_GE(p.lon, -180.0);
      ASSERT_LT(p.lon, 180.0);
      ASSERT_LE(std::fabs(p.lat), 90.0);
    }
  }
}

// A grid placed from its axes lists exactly the points of the per-point placement, row by row, or fails
// with its text; only grids scanned column by column and projections have no axes.
TEST(Grib1Grid, AxesGiveThePointsOrTheSameRefusal) {
  const std::vector<double> north = detail::gaussian_latitudes(48);
  const double la1 = -std::round(north[30] * 1000) / 1000, la2 = std::round(north[25] * 1000) / 1000;
  // Mixes three outcomes: grids with axes, accepted grids without axes, and refusals. For the
  // 65535 x 65535 grid, accepting it would mean a list of 4294836225 points, so both functions
  // have to refuse it.
  const std::vector<std::pair<const char*, Grib1Grid>> cases = {
      {"southward eastward", Grib1Grid{latlon(3, 2, 10, 0, 9, 2, 1, 1, 0)}},
      {"northward westward", Grib1Grid{latlon(5, 4, -3, 10, 0, 6, 1, 1, 0xC0)}},
      {"Dj missing", Grib1Grid{latlon(2, 3, 0, 0, -1, 1, 1, kNaN, 0)}},
      {"Di missing across 360", Grib1Grid{latlon(3, 1, 0, 358, 0, 360, kNaN, kNaN, 0)}},
      {"quarter degree", Grib1Grid{latlon(1440, 721, 90, 0, -90, 359.75, 0.25, 0.25, 0)}},
      {"Gaussian global", Grib1Grid{gaussian(4, 96, 48, 88.572, -88.572, 0)}},
      {"Gaussian regional northward", Grib1Grid{gaussian(4, 41, 48, la1, la2, 0x40)}},
      {"column-major lat/lon", Grib1Grid{latlon(3, 2, 9, 2, 10, 0, 1, 1, 0xE0)}},
      {"column-major Gaussian", Grib1Grid{gaussian(4, 96, 48, 88.572, -88.572, 0x20)}},
      {"Lambert", Grib1Grid{lambert(30, 60, 0x40)}},
      {"reserved scanning bit", Grib1Grid{latlon(2, 2, 1, 0, 0, 1, 1, 1, 0x41)}},
      {"unknown type", Grib1Grid{Grib1UnknownGrid{1}}},
      {"Dj disagrees", Grib1Grid{latlon(2, 3, 10, 0, 9, 1, 1, 1, 0)}},
      {"lat/lon zero", Grib1Grid{latlon(0, 2, 1, 0, 0, 1, 1, 1, 0)}},
      {"beyond the point bound", Grib1Grid{latlon(65535, 65535, 90, 0, -90, 359, kNaN, kNaN, 0)}},
      {"Gaussian La2 off", Grib1Grid{gaussian(4, 96, 48, 88.572, -80.0, 0)}},
      {"Gaussian too many rows", Grib1Grid{gaussian(4, 100, 48, 88.572, -88.572, 0)}},
  };
  // Counts the cases that reach the point comparison, so the test cannot pass by skipping them.
  size_t with_axes = 0;
  for (const auto& [name, grid] : cases) {
    SCOPED_TRACE(name);
    auto axes = grib1_axes(grid);
    auto points = grib1_points(grid);
    // The refusal must be the same text from both functions, so a caller may use either one
    // without changing what the user sees.
    if (!axes.ok()) {
      ASSERT_FALSE(points.ok());
      EXPECT_EQ(axes.error().debug(), points.error().debug());
      continue;
    }
    // The call succeeded but the optional is empty: this grid cannot be given as two axes.
    if (!*axes) {
      const bool regular = std::holds_alternative<Grib1LatLon>(grid.value) || std::holds_alternative<Grib1Gaussian>(grid.value);
      // Looks at the start of the case name, so a lat/lon or Gaussian case that is expected to
      // have no axes must be named "column-major ...".
      EXPECT_TRUE(!regular || std::string(name).find("column-major") == 0);
      continue;
    }
    ASSERT_TRUE(points.ok()) << points.error().debug();
    const auto& lats = (*axes)->lats;
    const auto& lons = (*axes)->lons;
    ASSERT_EQ(lats.size() * lons.size(), points->size());
    // Longitude varies fastest: k / lons.size() is the row and k % lons.size() the column. In the
    // 3 x 2 grid, k = 4 is row 1, column 1.
    for (size_t k = 0; k < points->size(); ++k) {
      // Comparing bit patterns is stricter than ==, since it tells -0.0 from 0.0.
      ASSERT_EQ(std::bit_cast<uint64_t>((*points)[k].lat), std::bit_cast<uint64_t>(lats[k / lons.size()])) << k;
      ASSERT_EQ(std::bit_cast<uint64_t>((*points)[k].lon), std::bit_cast<uint64_t>(lons[k % lons.size()])) << k;
    }
    ++with_axes;
  }
  // The first seven cases of the table; adding a case with axes means raising this number.
  EXPECT_EQ(with_axes, 7u);
}

// Column-major scanning lists the same points as row-major, transposed.
TEST(Grib1Grid, ProjectedColumnMajorIsTheTranspose) {
  // The two scanning modes differ only in 0x20, the column-by-column bit.
  auto rows = message_with(Grib1Grid{lambert(25, 25, 0x40)}).coordinates();
  auto cols = message_with(Grib1Grid{lambert(25, 25, 0x60)}).coordinates();
  ASSERT_TRUE(rows.ok() && cols.ok());
  const size_t nx = 185, ny = 129;
  // The strides sample 27 columns and 26 rows, 702 points, which is enough to expose a wrong index
  // without comparing the whole grid.
  for (size_t i = 0; i < nx; i += 7) {
    for (size_t j = 0; j < ny; j += 5) {
      // For i = 7 and j = 5 the row-major index is 5 * 185 + 7 = 932 and the column-major one 7 *
      // 129 + 5 = 908.
      EXPECT_EQ((*rows)[j * nx + i].lat, (*cols)[i * ny + j].lat);
      EXPECT_EQ((*rows)[j * nx + i].lon, (*cols)[i * ny + j].lon);
    }
  }
}

// Points east of the date line fold back to [-180, 180) in one step, whatever their magnitude.
TEST(Grib1Grid, ProjectedLongitudesFoldAcrossTheDateLine) {
  // One row that starts 10 degrees west of the date line and runs eastward across it.
  Grib1PolarStereographic ps;
  ps.nx = 40, ps.ny = 1, ps.la1 = 60, ps.lo1 = 170, ps.lov = 180, ps.dx = 50000, ps.dy = 50000, ps.scanning_mode = 0x40;
  auto r = message_with(Grib1Grid{ps}).coordinates();
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // Longitude rises along this row, so a fall between neighbours marks the jump from near 180 to
  // near -180. Without it the range check below could pass on a row that was not folded at all.
  bool crossed = false;
  for (size_t i = 1; i < r->size(); ++i) crossed |= (*r)[i].lon < (*r)[i - 1].lon;
  EXPECT_TRUE(crossed);
  for (const auto& p : *r) {
    EXPECT_GE(p.lon, -180.0);
    EXPECT_LT(p.lon, 180.0);
  }
}

TEST(Grib1Grid, DegenerateProjections) {
  // No points: an empty list, not an error.
  Grib1LambertConformal empty = lambert(25, 25, 0x40);
  // Only one dimension is cleared. Projections accept this, while lat/lon and Gaussian grids with
  // a zero dimension are refused.
  empty.nx = 0;
  auto none = message_with(Grib1Grid{empty}).coordinates();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Grib1PolarStereographic ps_empty;
  ps_empty.ny = 0, ps_empty.nx = 5;
  auto none2 = message_with(Grib1Grid{ps_empty}).coordinates();
  ASSERT_TRUE(none2.ok());
  EXPECT_TRUE(none2->empty());
  // A cone tangent at the equator has no apex: the longitudes cannot be computed and are refused.
  auto flat = message_with(Grib1Grid{lambert(0, 0, 0x40)}).coordinates();
  ASSERT_FALSE(flat.ok());
  EXPECT_TRUE(flat.error().is_unpack());
  // Only part of the text is checked, so the wording around it may change.
  EXPECT_NE(flat.error().text().find("non-finite longitude"), std::string::npos) << flat.error().text();
}

}  // namespace
}  // namespace grib
