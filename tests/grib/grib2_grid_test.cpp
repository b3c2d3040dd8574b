// Grib2GridDefinition::coordinates on hand-set grids: the regular longitude rules, rotation, the
// projections' anchor points and hemispheres, reduced rows, and every refusal.
#include <gtest/gtest.h>

#include <cmath>

#include "grib/float_format.h"
#include "grib/gaussian.h"
#include "grib/grib2.h"
#include "grib/grib2/grid.h"

namespace {

using grib::Grib2GridDefinition;

// Fills a template 3.0 grid with every parameter the regular cases need; dj and the members of the
// other templates keep their defaults. Tests that want another template or a contradiction start
// from this grid and overwrite single members.
Grib2GridDefinition latlon(uint32_t ni, uint32_t nj, double la1, double lo1, double la2, double lo2, double di,
                           uint8_t scan = 0) {
  Grib2GridDefinition g;
  g.template_number = 0;
  g.ni = ni;
  g.nj = nj;
  // Kept equal to the dimensions because coordinates() refuses a grid whose count disagrees. The
  // largest product used here, 20000 x 10000 = 200,000,000, still fits in 32 bits.
  g.number_of_points = ni * nj;
  g.la1 = la1;
  g.lo1 = lo1;
  g.la2 = la2;
  g.lo2 = lo2;
  g.di = di;
  g.scanning_mode = scan;
  return g;
}

TEST(Grib2Grid, RegularLongitudes) {
  struct Row {
    const char* name;
    Grib2GridDefinition g;
    double first, step, last;
  };
  // The three short rows hold 81 points, so 80 steps of 0.25 cover 20 degrees: 350 eastward
  // reaches 370, reported as 10, and 10 westward reaches -10, which is expected as it stands and
  // not as 350. With di = 0 the step has to be derived from the end points. Scan bit 0x80 selects
  // the westward direction.
  const Row rows[] = {
      {"global quarter degree", latlon(1440, 1, 0, 0, 0, 359.75, 0.25), 0, 0.25, 359.75},
      {"crossing the meridian eastward", latlon(81, 1, 0, 350, 0, 10, 0.25), 350, 0.25, 10},
      {"westward without increment", latlon(81, 1, 0, 10, 0, 350, 0, 0x80), 10, -0.25, -10},
      {"westward with increment", latlon(81, 1, 0, 10, 0, 350, 0.25, 0x80), 10, -0.25, -10},
  };
  for (const Row& r : rows) {
    auto c = r.g.coordinates();
    ASSERT_TRUE(c.ok()) << r.name << ": " << c.error().debug();
    ASSERT_EQ(c->lons.size(), r.g.ni) << r.name;
    EXPECT_DOUBLE_EQ(c->lons.front(), r.first) << r.name;
    EXPECT_NEAR(c->lons.back(), r.last, 1e-9) << r.name;
    for (size_t i = 1; i < c->lons.size(); ++i) {
      // The difference is taken modulo 360 so that a fold between two columns does not look like a
      // jump: 0.25 - 360 + 720 = 360.25 leaves 0.25. A westward step of -0.25 becomes 359.75 on
      // both sides of the comparison.
      const double d = std::fmod(c->lons[i] - c->lons[i - 1] + 720.0, 360.0);
      ASSERT_NEAR(d, std::fmod(r.step + 360.0, 360.0), 1e-9) << r.name << " column " << i;
    }
  }
  // Longitudes stay in [-180, 360]: the meridian crossing runs up to 360 and then continues from 0.25.
  auto c = rows[1].g.coordinates();
  // Column 40 lies at 350 + 40 * 0.25 = 360 exactly and is not folded to 0; only the next column,
  // at 360.25, wraps. The loop above has already asserted that this grid decodes.
  EXPECT_DOUBLE_EQ(c->lons[40], 360);
  EXPECT_DOUBLE_EQ(c->lons[41], 0.25);
}

TEST(Grib2Grid, RotationWithTheSouthPoleAtTheSouthPoleChangesNothing) {
  Grib2GridDefinition g = latlon(5, 4, -10, 20, 20, 40, 5);
  const auto plain = g.coordinates();
  // The plain coordinates are computed before this switch, so both results come from the same grid
  // and differ only in the template and its rotation parameters. A south pole at -90 with no
  // rotation angle is the identity.
  g.template_number = 1;
  g.lat_sp = -90;
  g.lon_sp = 0;
  g.rotation = 0;
  const auto rotated = g.coordinates();
  ASSERT_TRUE(plain.ok() && rotated.ok());
  for (size_t k = 0; k < plain->lats.size(); ++k) {
    EXPECT_NEAR(rotated->lats[k], plain->lats[k], 1e-9);
    EXPECT_NEAR(rotated->lons[k], plain->lons[k], 1e-9);
  }
}

// A 6 x 5 Lambert grid in which only the cone and the anchor vary. di and dj are lengths on the
// projection plane here, not degrees as in latlon.
Grib2GridDefinition lambert(double latin1, double latin2, double la1, double lo1, double lov) {
  Grib2GridDefinition g;
  g.template_number = 30;
  g.ni = 6;
  g.nj = 5;
  g.number_of_points = 30;
  g.la1 = la1;
  g.lo1 = lo1;
  g.lov = lov;
  g.latin1 = latin1;
  g.latin2 = latin2;
  g.di = 50000;
  g.dj = 50000;
  // Bit 0x40 makes rows run in the +j direction, so row 0 passes through the first point and row
  // 4, starting at index 24, is the northernmost in the middle of the grid.
  g.scanning_mode = 0x40;
  return g;
}

TEST(Grib2Grid, ProjectionsAnchorTheirFirstPoint) {
  Grib2GridDefinition ps;
  ps.template_number = 20;
  ps.ni = 4;
  ps.nj = 3;
  ps.la1 = -60;
  ps.lo1 = 30;
  ps.lov = 0;
  ps.lad = -60;
  ps.di = ps.dj = 100000;
  // Bit 0x80 puts the south pole on the projection plane. The northern copy below clears it but
  // sets 0x01, which shows that only the high bit may decide the hemisphere.
  ps.projection_center = 0x80;
  ps.scanning_mode = 0x40;
  // Copied once ps is complete, so the northern grid shares its size, spacing and orientation; the
  // latitudes must change sign along with the pole.
  Grib2GridDefinition ps_north = ps;
  ps_north.projection_center = 0x01;
  ps_north.la1 = 60;
  ps_north.lad = 60;
  const struct {
    const char* name;
    Grib2GridDefinition g;
  } rows[] = {{"lambert 25", lambert(25, 25, 20, 250, 265)},
              {"lambert -30", lambert(-30, -30, -40, 130, 135)},
              {"lambert -30/-60", lambert(-30, -60, -40, 130, 135)},
              {"polar south", ps},
              {"polar north (bit 0x01 only)", ps_north}};
  for (const auto& r : rows) {
    auto c = r.g.coordinates();
    ASSERT_TRUE(c.ok()) << r.name;
    EXPECT_NEAR(c->lats[0], r.g.la1, 1e-9) << r.name;
    // Compared without any modulus: a first point given as 250 must come back as 250, not as the
    // equivalent -110.
    EXPECT_NEAR(c->lons[0], r.g.lo1, 1e-9) << r.name;
    // The grids span only a few hundred kilometres, so none can reach the equator from its first
    // point; a sign change would mean that the cone or plane was built for the wrong pole.
    for (double lat : c->lats) EXPECT_EQ(lat > 0, r.g.la1 > 0) << r.name << " stays in its hemisphere";
  }
}

// ecCodes 2.28 misplaces southern Lambert grids, so the check is the mirror image of a northern grid: the
// first rows of the two grids run along mirrored parallels through the same meridians.
TEST(Grib2Grid, SouthernLambertMirrorsTheNorthernOne) {
  const auto north = lambert(30, 60, 50, 120, 135).coordinates();
  const auto south = lambert(-30, -60, -50, 120, 135).coordinates();
  ASSERT_TRUE(north.ok() && south.ok());
  // Only the six points of row 0 are mirrored. Both grids step north from there, so their later
  // rows have no counterpart in each other.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(south->lats[i], -north->lats[i], 1e-9) << i;
    EXPECT_NEAR(south->lons[i], north->lons[i], 1e-9) << i;
  }
  // Northward rows head for the equator in the south and for the pole in the north.
  EXPECT_GT(south->lats[6 * 4], south->lats[0]);
  EXPECT_GT(north->lats[6 * 4], north->lats[0]);
}

TEST(Grib2Grid, SpaceViewCornersMissTheEarth) {
  Grib2GridDefinition g;
  g.template_number = 90;
  g.ni = g.nj = 21;
  // The earth's apparent diameter in grid lengths, hence a disk of radius 9 around the centre at
  // (10, 10). A corner is 10 off in both directions, a distance of about 14.1, and so looks past
  // the earth.
  g.di = g.dj = 18;
  g.xp = g.yp = 10;
  g.lop = 0;
  // 6.6107 is a distance from the earth's centre in earth radii; taking one radius off leaves the
  // height above the surface.
  g.altitude = (6.6107 - 1.0) * 6371229.0;
  auto c = g.coordinates();
  ASSERT_TRUE(c.ok());
  // With 21 columns, row 20 starts at index 420, so these are the four corners; the centre, row 10
  // and column 10, is index 220.
  for (size_t k : {size_t{0}, size_t{20}, size_t{420}, size_t{440}}) {
    EXPECT_TRUE(std::isnan(c->lats[k]) && std::isnan(c->lons[k])) << k;
  }
  // The sub-satellite point sits at the centre of the image.
  EXPECT_NEAR(c->lats[220], 0, 1e-9);
  EXPECT_NEAR(c->lons[220], 0, 1e-9);
}

TEST(Grib2Grid, ReducedRows) {
  Grib2GridDefinition g;
  g.template_number = 40;
  g.reduced = true;
  // All ones marks ni as missing, since rows of different lengths have no common count. The row
  // lengths must come from pl, and using ni as a size would ask for over four billion columns.
  g.ni = 0xFFFFFFFF;
  g.nj = 3;
  g.la1 = 60;
  g.la2 = 0;
  g.lo1 = 0;
  g.pl = std::vector<uint32_t>{4, 0, 1};
  struct Row {
    double lo2;
    std::vector<double> first_row;
  };
  // Regional: spaced between lo1 and lo2. Global (lo2 one step short of 360): spaced around the parallel.
  for (const Row& r : {Row{90, {0, 30, 60, 90}}, Row{270, {0, 90, 180, 270}}}) {
    // Four points from 0 to 90 are three steps of 30 apart. With lo2 = 270 the step is 90, and one
    // more step would reach 360, the first point again.
    g.lo2 = r.lo2;
    auto c = g.coordinates();
    ASSERT_TRUE(c.ok()) << c.error().debug();
    ASSERT_EQ(c->lats.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(c->lats[i], 60);
      EXPECT_DOUBLE_EQ(c->lons[i], r.first_row[i]);
    }
    // The empty middle row contributes nothing, so the single point of the third row directly
    // follows the four of the first, at index 4.
    EXPECT_DOUBLE_EQ(c->lats[4], 0);
    EXPECT_DOUBLE_EQ(c->lons[4], 0);
  }
  g.pl.reset();
  auto none = g.coordinates();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().debug(),
            "Parse(\"reduced (quasi-regular) grid carries no pl array; its points cannot be placed\")");
}

TEST(Grib2Grid, GaussianRowsAreTheLegendreRoots) {
  // Six rows are the full set for N = 3. The zero latitudes are placeholders, replaced once the
  // roots are known, because La1 has to match one of them.
  Grib2GridDefinition g = latlon(8, 6, 0, 0, 0, 315, 45);
  g.template_number = 40;
  g.n = 3;
  const std::vector<double> north = grib::detail::gaussian_latitudes(3);
  g.la1 = north[0];
  g.la2 = -north[0];
  auto c = g.coordinates();
  ASSERT_TRUE(c.ok()) << c.error().debug();
  const double want[6] = {north[0], north[1], north[2], -north[2], -north[1], -north[0]};
  for (size_t j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ(c->lats[j * 8], want[j]) << j;
  // A regional window starting at the second row, scanned northward.
  g.nj = 3;
  // Must change together with nj: 3 rows of 8 points are 24, and the old 48 would be refused as a
  // mismatch.
  g.number_of_points = 24;
  g.la1 = -north[1];
  g.la2 = north[2];
  auto w = g.coordinates();
  ASSERT_TRUE(w.ok()) << w.error().debug();
  // The window crosses the equator through -north[1], -north[2] and north[2]. scanning_mode is
  // still 0, so the northward order has to follow from la1 lying south of la2.
  EXPECT_DOUBLE_EQ(w->lats[0], -north[1]);
  EXPECT_DOUBLE_EQ(w->lats[16], north[2]);
}

// Every row breaks one rule of an otherwise acceptable grid and fixes the exact error text, so
// rewording a message in the library means changing it here as well.
TEST(Grib2Grid, Refusals) {
  struct Row {
    const char* name;
    Grib2GridDefinition g;
    std::string debug;
  };
  std::vector<Row> rows;
  {
    Grib2GridDefinition g = latlon(2, 2, 0, 0, 1, 1, 1);
    g.template_number = 50;
    rows.push_back({"template 50", g,
                    "UnsupportedTemplate { template: 50, detail: \"grid definition (Section 3; supporting it needs this "
                    "template's point placement implemented in grib2/grid)\" }"});
  }
  rows.push_back({"adjacent in j", latlon(2, 2, 0, 0, 1, 1, 1, 0x60),
                  "Unpack(\"GRIB2 scanning mode 0x60 stores adjacent points in the j direction (flag 0x20); only "
                  "row-by-row storage is supported, so the values would not match their coordinates\")"});
  rows.push_back({"boustrophedon", latlon(2, 2, 0, 0, 1, 1, 1, 0x50),
                  "Unpack(\"GRIB2 scanning mode 0x50 alternates the row direction (flag 0x10); only rows scanned in one "
                  "direction are supported, so the values would not match their coordinates\")"});
  {
    Grib2GridDefinition g = latlon(4, 2, 0, 0, 1, 3, 1);
    g.number_of_points = 9;
    rows.push_back({"dimensions against point count", g,
                    "Unpack(\"grid of 4x2 points does not match the 9 data points that Section 3 declares\")"});
    // Starting afresh restores the count to 8, so that the row lengths, 4 + 3 = 7, are the only
    // disagreement.
    g = latlon(4, 2, 0, 0, 1, 3, 1);
    g.reduced = true;
    g.template_number = 40;
    g.pl = std::vector<uint32_t>{4, 3};
    rows.push_back({"reduced rows against point count", g,
                    "Unpack(\"reduced grid rows hold 7 points but Section 3 declares 8 data points\")"});
  }
  // The declared count agrees with the dimensions, which leaves the size limit as the only reason
  // to refuse.
  rows.push_back({"too many points", latlon(20000, 10000, 0, 0, 1, 1, 1),
                  "Unpack(\"grid of 20000x10000 points exceeds the 100M sanity limit for coordinates\")"});
  {
    Grib2GridDefinition g = latlon(4, 2, 10, 0, 0, 3, 1);
    g.template_number = 40;
    rows.push_back({"gaussian N 0", g, "Unpack(\"Gaussian grid has N=0; at least one parallel per hemisphere is required\")"});
    // With n set, the same grid passes the N check and fails on La1 instead. The expected text
    // takes the nearest latitude from the table and formats it with the library's own function, so
    // no digits are repeated here.
    g.n = 2;
    // N = 2: the parallels nearest the equator lie near +-35.26, so 10 matches none of them.
    rows.push_back({"gaussian La1 off the table", g,
                    "Unpack(\"Gaussian La1=10 does not match an N=2 latitude (nearest is " +
                        grib::format_message_float(grib::detail::gaussian_latitudes(2)[1]) + ")\")"});
  }
  for (const Row& r : rows) {
    auto c = r.g.coordinates();
    ASSERT_FALSE(c.ok()) << r.name;
    EXPECT_EQ(c.error().debug(), r.debug) << r.name;
  }
  Grib2GridDefinition t50 = latlon(2, 2, 0, 0, 1, 1, 1);
  t50.template_number = 50;
  // message() is worded differently from debug(), so it is checked separately. The loop has
  // already shown that this grid is refused, which makes error() valid without another check.
  EXPECT_EQ(t50.coordinates().error().message(),
            "Unsupported grid definition (Section 3; supporting it needs this template's point placement implemented "
            "in grib2/grid) template: 50");
}

TEST(Grib2Grid, LongitudeFoldingByRemainder) {
  struct Row {
    double in, high, low;
  };
  for (const Row& r : {Row{720.5, 0.5, 720.5}, Row{720, 360, 720}, Row{360, 360, 360}, Row{-540, -540, -180},
                       Row{-190, -190, 170}, Row{-180, -180, -180}}) {
    // fold_high touches only values above 360 and fold_low only those below -180; anything else
    // passes through unchanged, even when it lies outside the other bound. Thus 720 folds to 360,
    // not 0, and -540 to -180, not 180.
    EXPECT_DOUBLE_EQ(grib::detail::fold_high(r.in), r.high) << r.in;
    EXPECT_DOUBLE_EQ(grib::detail::fold_low(r.in), r.low) << r.in;
  }
  // Any finite input comes back in range at once.
  const double high = grib::detail::fold_high(1e300), low = grib::detail::fold_low(-1e300);
  // At 1e300 neighbouring doubles are far more than 360 apart, so subtracting 360 in a loop would
  // change nothing and never end. Only a remainder can bring such a value into range.
  EXPECT_TRUE(high > 0 && high <= 360);
  EXPECT_TRUE(low >= -180 && low < 180);
}

}  // namespace

namespace {

TEST(Grib2Grid, EmptyDimensionGivesNoPoints) {
  for (auto [ni, nj] : {std::pair<uint32_t, uint32_t>{0, 5}, {5, 0}}) {
    Grib2GridDefinition g = latlon(ni, nj, 0, 0, 1, 1, 1);
    // Disagrees with the zero points of the grid on purpose: an empty dimension has to be
    // recognised before the count is compared, or this would be refused as a mismatch.
    g.number_of_points = 7;
    auto c = g.coordinates();
    ASSERT_TRUE(c.ok()) << c.error().debug();
    EXPECT_TRUE(c->lats.empty() && c->lons.empty());
  }
}

}  // namespace

// One equality over every member: a change of any one member makes two grids differ in both comparisons;
// the f64 parameters are compared numerically for the bitmap-254 test and bit for bit for a cache.
TEST(Grib2Grid, SameGridComparesEveryMemberNumericallyOrBitwise) {
  using Floats = Grib2GridDefinition::Floats;
  // lo1 must be a positive zero for the negative-zero comparison at the end. pl is filled although
  // the grid is not reduced, so that changing one entry and dropping the whole list can both be
  // tried.
  Grib2GridDefinition base = latlon(6, 4, 60, 0, 45, 25, 5);
  base.pl = std::vector<uint32_t>{6, 6, 6, 6};
  struct Change {
    const char* member;
    void (*apply)(Grib2GridDefinition&);
  };
  // Nothing enumerates the members automatically, so a member added to the grid needs a row here.
  // The value a row assigns must differ from the one in base, or the grids stay equal and the row
  // fails.
  const Change changes[] = {
      {"template_number", [](Grib2GridDefinition& g) { g.template_number = 40; }},
      {"number_of_points", [](Grib2GridDefinition& g) { g.number_of_points += 1; }},
      {"shape_of_earth", [](Grib2GridDefinition& g) { g.shape_of_earth = 6; }},
      {"ni", [](Grib2GridDefinition& g) { g.ni += 1; }},
      {"nj", [](Grib2GridDefinition& g) { g.nj += 1; }},
      {"n", [](Grib2GridDefinition& g) { g.n = 32; }},
      {"reduced", [](Grib2GridDefinition& g) { g.reduced = true; }},
      {"pl", [](Grib2GridDefinition& g) { (*g.pl)[3] = 5; }},
      {"pl absent", [](Grib2GridDefinition& g) { g.pl.reset(); }},
      {"scanning_mode", [](Grib2GridDefinition& g) { g.scanning_mode = 0x40; }},
      {"resolution_flags", [](Grib2GridDefinition& g) { g.resolution_flags = 0x30; }},
      {"projection_center", [](Grib2GridDefinition& g) { g.projection_center = 0x80; }},
      {"la1", [](Grib2GridDefinition& g) { g.la1 += 1; }},
      {"lo1", [](Grib2GridDefinition& g) { g.lo1 += 1; }},
      {"la2", [](Grib2GridDefinition& g) { g.la2 += 1; }},
      {"lo2", [](Grib2GridDefinition& g) { g.lo2 += 1; }},
      {"di", [](Grib2GridDefinition& g) { g.di += 1; }},
      {"dj", [](Grib2GridDefinition& g) { g.dj += 1; }},
      {"latin1", [](Grib2GridDefinition& g) { g.latin1 = 1; }},
      {"latin2", [](Grib2GridDefinition& g) { g.latin2 = 1; }},
      {"lov", [](Grib2GridDefinition& g) { g.lov = 1; }},
      {"lad", [](Grib2GridDefinition& g) { g.lad = 1; }},
      {"lat_sp", [](Grib2GridDefinition& g) { g.lat_sp = 1; }},
      {"lon_sp", [](Grib2GridDefinition& g) { g.lon_sp = 1; }},
      {"rotation", [](Grib2GridDefinition& g) { g.rotation = 1; }},
      {"lap", [](Grib2GridDefinition& g) { g.lap = 1; }},
      {"lop", [](Grib2GridDefinition& g) { g.lop = 1; }},
      {"xp", [](Grib2GridDefinition& g) { g.xp = 1; }},
      {"yp", [](Grib2GridDefinition& g) { g.yp = 1; }},
      {"altitude", [](Grib2GridDefinition& g) { g.altitude = 1; }},
  };
  EXPECT_TRUE(base.same_grid(base));
  EXPECT_TRUE(base.same_grid(base, Floats::Bitwise));
  for (const Change& c : changes) {
    // A fresh copy for every row, so exactly one member differs at a time and a failure names the
    // one that same_grid ignores.
    Grib2GridDefinition other = base;
    c.apply(other);
    EXPECT_FALSE(base.same_grid(other)) << c.member;
    EXPECT_FALSE(base.same_grid(other, Floats::Bitwise)) << c.member;
    EXPECT_FALSE(other.same_grid(base)) << c.member;
  }
  // A negative zero equals zero as a number, not as bits; a NaN parameter is no number equal to itself,
  // but the same bits.
  Grib2GridDefinition negative_zero = base;
  negative_zero.lo1 = -0.0;
  EXPECT_TRUE(base.same_grid(negative_zero));
  EXPECT_FALSE(base.same_grid(negative_zero, Floats::Bitwise));
  Grib2GridDefinition nan = base;
  nan.rotation = std::nan("");
  // Numeric equality is therefore not reflexive, and same_grid must not take a shortcut when both
  // sides are the same object.
  EXPECT_FALSE(nan.same_grid(nan));
  EXPECT_TRUE(nan.same_grid(nan, Floats::Bitwise));
}
