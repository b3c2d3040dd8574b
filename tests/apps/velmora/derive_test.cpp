/*
 * Pins the arithmetic that turns model fields into published ones: Celsius, sea level pressure and
 * its smoothing, condensate path, wind at 250 hPa and destaggering. Expected values are mostly
 * rebuilt here with the same operations in the same order and compared exactly, so a
 * mathematically equal reordering in the tested code can fail a test. The smoothing tests share
 * one weight table and a helper that repeats a single pass over a constant. The column tests use
 * one cell with its levels bottom first, and check the walk that sees one level at a time against
 * the count over the whole column.
 */
#include "apps/velmora/derive.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// NaN compares unequal even to itself, so results that should be NaN are tested with std::isnan or
// by their bits, not with EXPECT_EQ.
constexpr double kDeriveNaN = std::numeric_limits<double>::quiet_NaN();

// Half of a symmetric kernel: entry k is exp(-k * k / 18), so entry 3 is exp(-0.5) = 0.6065. The
// index is the distance from the centre, 0 to 12, which makes the full window 25 points wide.
const double kTerms[13] = {1.0, 0.9459594689067654, 0.8007374029168081, 0.6065306597126334, 0.41111229050718745,
                           0.24935220877729622, 0.1353352832366127, 0.0657285286165305, 0.028565500784550377,
                           0.011108996538242306, 0.0038659201394728076, 0.001203859994828204,
                           0.00033546262790251185};

// The divisor is the centre term plus twice the other twelve, so the 25 weights sum to one up to
// rounding. k must stay within 0 to 12.
double weight(int k) { return kTerms[k] / 7.519671165517659; }

// One pass over a constant: the centre times w0, then the pairs outermost first.
double constant_pass(double x) {
  double s = x * weight(0);
  // Smallest weights are added first. Another order may round differently in the last bit, which
  // the exact comparisons below would notice.
  for (int k = 12; k >= 1; --k) s += (x + x) * weight(k);
  return s;
}

TEST(Celsius, SubtractsInDoublePrecisionAndKeepsNaN) {
  const auto out = celsius_from_kelvin({273.15, 300.0, kDeriveNaN});
  EXPECT_EQ(out[0], 0.0);
  // The trailing digits are the double result of 300.0 - 273.15; rounding through float would not
  // reproduce them.
  EXPECT_EQ(out[1], 26.850000000000023);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(SeaLevelPressure, ZeroHeightGivesSurfacePressureInHectopascal) {
  // At zero height the correction is a power of exactly 1, so the temperatures drop out and only
  // the division by 100 remains.
  const auto out = sea_level_pressure({101325.0, 98000.5, kDeriveNaN}, {0.0, 0.0, 0.0}, {288.0, 250.0, 280.0});
  EXPECT_EQ(out[0], 101325.0 / 100.0);
  EXPECT_EQ(out[1], 98000.5 / 100.0);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(SeaLevelPressure, RaisesPressureOverTerrain) {
  const auto out = sea_level_pressure({90000.0}, {1000.0}, {280.0});
  const double d = 1000.0 * 0.0065;
  // Here d is 6.5 K, the base is 1 - 6.5 / 286.5 = 0.9773, and 900 hPa at the surface becomes
  // about 1015 hPa.
  EXPECT_EQ(out[0], std::pow(1.0 - d / (280.0 + d), -5.257) * 90000.0 / 100.0);
  EXPECT_GT(out[0], 900.0);
}

TEST(Smoothing, ConstantFieldFollowsTheWeightOrder) {
  // One pass over 1.0 lands one step above 1.0 in double precision, which makes the summation
  // order visible. The smoothed plane must carry that rounding from both passes.
  EXPECT_EQ(constant_pass(1.0), 1.0000000000000002);
  const auto out = smooth_sea_level_pressure(std::vector<double>(3 * 4, 1.0), 3, 4);
  for (double v : out) EXPECT_EQ(v, constant_pass(constant_pass(1.0)));
}

TEST(Smoothing, TwoRowsRepeatTheEdgeRows) {
  // Columns hold the same values, so pass 2 scales every column by the same constant factor.
  const double a = 3.0, b = 7.0;
  const auto out = smooth_sea_level_pressure({a, a, b, b}, 2, 2);
  // Rows past an edge take the edge row's value. For either row, the neighbour k above is then a
  // and the neighbour k below is b at each distance from 1 to 12, so both rows add the same a + b
  // pairs and differ only in the centre term.
  double row0 = a * weight(0), row1 = b * weight(0);
  for (int k = 12; k >= 1; --k) {
    row0 += (a + b) * weight(k);
    row1 += (a + b) * weight(k);
  }
  EXPECT_EQ(out[0], constant_pass(row0));
  EXPECT_EQ(out[2], constant_pass(row1));
}

TEST(Smoothing, WrapsAroundNarrowRows) {
  // The window of 25 columns is wider than the row of 10, so indices must wrap more than once. A
  // single spike at column 0 has to reach each column and stay exactly symmetric: column 3 equals
  // column 7.
  std::vector<double> v(10, 0.0);
  v[0] = 1.0;
  const auto out = smooth_sea_level_pressure(v, 1, 10);
  for (int j = 0; j < 10; ++j) {
    EXPECT_GT(out[j], 0.0) << j;
    EXPECT_EQ(out[j], out[(10 - j) % 10]) << j;
  }
}

TEST(Smoothing, NaNSpreadsTwelveRowsAndColumns) {
  const uint64_t rows = 30, cols = 40;
  std::vector<double> v(rows * cols, 1000.0);
  const int nr = 3, nc = 35;
  v[nr * cols + nc] = kDeriveNaN;
  const auto out = smooth_sea_level_pressure(v, rows, cols);
  for (int i = 0; i < static_cast<int>(rows); ++i) {
    for (int j = 0; j < static_cast<int>(cols); ++j) {
      // Column distance is the shorter way round the 40 columns, while rows do not wrap. With the
      // NaN at row 3, column 35, the affected area is rows 0 to 15 and columns 23 to 39 and 0 to
      // 7.
      const int dc = std::min((j - nc + 40) % 40, (nc - j + 40) % 40);
      const bool near = std::abs(i - nr) <= 12 && dc <= 12;
      EXPECT_EQ(std::isnan(out[i * cols + j]), near) << i << "," << j;
    }
  }
}

TEST(Smoothing, InPlaceMatchesTheCopyBitForBit) {
  struct Case {
    uint64_t rows, cols, extra;  // extra values beyond the plane come out as zeros
  };
  for (const Case& c : std::vector<Case>{{30, 40, 0}, {1, 10, 0}, {25, 3, 2}, {2, 30, 5}}) {
    std::vector<double> v(c.rows * c.cols + c.extra);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1000.0 + std::sin(0.37 * static_cast<double>(i)) * 30.0;
    if (v.size() > 7) v[7] = kDeriveNaN;
    const auto copy = smooth_sea_level_pressure(v, c.rows, c.cols);
    // Passing a temporary lets the call take over the vector's storage, while the call above must
    // leave v intact for this one.
    const auto in_place = smooth_sea_level_pressure(std::vector<double>(v), c.rows, c.cols);
    ASSERT_EQ(copy.size(), in_place.size());
    for (size_t i = 0; i < copy.size(); ++i) {
      // Comparing bits lets equal NaNs match, which == would not, and tells 0.0 from -0.0.
      EXPECT_EQ(std::bit_cast<uint64_t>(copy[i]), std::bit_cast<uint64_t>(in_place[i])) << c.rows << "x" << c.cols << " " << i;
    }
    for (size_t i = c.rows * c.cols; i < copy.size(); ++i) EXPECT_EQ(copy[i], 0.0);
  }
  // With zero rows the plane is empty, so both values count as extra and become zeros.
  EXPECT_EQ(smooth_sea_level_pressure(std::vector<double>{5.0, 6.0}, 0, 2), (std::vector<double>{0.0, 0.0}));
  const std::vector<double> k = {273.15, 300.0, kDeriveNaN};
  const auto c = celsius_from_kelvin(std::vector<double>(k));
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 26.850000000000023);
  EXPECT_TRUE(std::isnan(c[2]));
}

TEST(Smoothing, EmptyGridGivesZeros) {
  EXPECT_EQ(smooth_sea_level_pressure({5.0, 6.0}, 0, 2), (std::vector<double>{0.0, 0.0}));
}

TEST(PressureParts, SumOverTheCommonLength) {
  // The third value has no partner and is dropped, so the result has the shorter input's length.
  EXPECT_EQ(add_pressure_parts({1.0, 2.0, 3.0}, {10.0, 20.0}), (std::vector<double>{11.0, 22.0}));
}

struct CondensateCase {
  const char* what;
  std::vector<double> pressure;  // two levels of one cell
  std::vector<double> q;
  double expected;
};

TEST(CondensatePath, LayersBetweenInterfaces) {
  const double g = 9.80665;
  // Layer bounds are the surface pressure, the mean of the two levels, and a top as far above the
  // last level as that mean is below it. For 90000 and 80000 Pa the mean is 85000 and the top
  // 75000. For 1000 and 100 Pa the mean is 550 and the top would be -350, hence the clamp at 0.
  const std::vector<CondensateCase> cases = {
      {"two layers", {90000.0, 80000.0}, {1e-3, 2e-3}, ((100000.0 - 85000.0) * 1e-3 + (85000.0 - 75000.0) * 2e-3) / g},
      {"negative mixing ratio adds nothing", {90000.0, 80000.0}, {-1e-3, 2e-3}, ((85000.0 - 75000.0) * 2e-3) / g},
      {"top interface clamped at 0 Pa", {1000.0, 100.0}, {0.0, 1e-3}, (550.0 - 0.0) * 1e-3 / g},
      {"inverted layer adds nothing", {100000.0, 120000.0}, {1e-3, 0.0}, 0.0},
  };
  for (const auto& c : cases) {
    const auto out = condensate_path_from({100000.0}, 2, c.pressure, c.q);
    EXPECT_EQ(out[0], c.expected) << c.what;
  }
  // Dropping negative mixing ratios must not also swallow a NaN, which has to reach the result.
  EXPECT_TRUE(std::isnan(condensate_path_from({100000.0}, 2, {90000.0, 80000.0}, {kDeriveNaN, 0.0})[0]));
}

struct WindCase {
  const char* what;
  std::vector<double> pressure;  // levels of one cell, bottom first
  std::vector<double> wind;
  double expected;
};

TEST(Wind250, InterpolatesInLogPressureAndClampsToTheColumn) {
  const double ln25000 = 10.126631103850338;
  // Fraction of the way from the 30000 Pa level to the 20000 Pa level in log pressure. Outside the
  // bracket it is clamped to 0 or 1, so the wind is never extrapolated.
  const double t = (ln25000 - std::log(30000.0)) / (std::log(20000.0) - std::log(30000.0));
  const std::vector<WindCase> cases = {
      {"bracketed", {30000.0, 20000.0}, {10.0, 20.0}, (20.0 - 10.0) * t + 10.0},
      {"all above 250 hPa uses the top level", {90000.0, 60000.0, 40000.0}, {1.0, 2.0, 3.0}, 3.0},
      {"lowest already at 250 hPa uses level 0", {25000.0, 20000.0, 15000.0}, {4.0, 5.0, 6.0}, 4.0},
      {"equal pressures above divide by 1e-9 and clamp", {30000.0, 30000.0}, {7.0, 8.0}, 7.0},
      {"equal pressures below divide by 1e-9 and clamp", {20000.0, 20000.0}, {7.0, 8.0}, 8.0},
      {"NaN pressure is not counted", {30000.0, 20000.0, kDeriveNaN}, {10.0, 20.0, 99.0}, (20.0 - 10.0) * t + 10.0},
  };
  for (const auto& c : cases) {
    const auto out = interpolate_to_250hpa(c.wind, c.pressure.size(), 1, c.pressure);
    EXPECT_EQ(out[0], c.expected) << c.what;
  }
}

// The walk holds only level k and its direct neighbours, yet the bracket follows the count of
// levels above 25000 Pa. In 90000, 20000, 10000, 30000 the second such level moves the bracket to
// levels 1 and 2 when k is 3; level 1 is already gone, so the column is marked lost.
TEST(Bracket250, KeptOnTheWayUpAsTheWholeColumnFindsIt) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> pressure;  // bottom up
    bool lost;                     // the walk let the bracket's levels go before it moved there
  };
  const std::vector<Case> cases = {
      {"falling through 250 hPa", {90000, 60000, 30000, 20000, 10000, 5000}, false},
      {"above 250 hPa throughout", {90000, 60000, 40000, 30000}, false},
      {"below 250 hPa throughout", {20000, 10000, 5000}, false},
      {"two levels", {30000, 20000}, false},
      {"NaN at the bottom", {kNaN, 60000, 30000, 20000}, false},
      {"above again after one level below", {90000, 20000, 30000, 10000, 5000}, false},
      {"above again two levels after", {90000, 20000, 10000, 30000, 5000}, true},
      {"above again at the top, far up", {90000, 60000, 20000, 10000, 5000, 3000, 40000}, true},
      {"NaN at the bottom twice, then above: the bracket stays at level 0", {kNaN, kNaN, 30000, 20000, 10000},
       false},
      {"NaN twice above the bottom, then above", {90000, kNaN, kNaN, 30000, 20000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t levels = c.pressure.size();
    // Apart from the count, the starting values are deliberately implausible, so a result the walk
    // fails to set shows up as a mismatch.
    uint64_t count = 0, bracket = 99;
    char lost = 9;
    double lower = -1, upper = -1;
    for (uint64_t k = 0; k < levels; ++k) {
      const double* below = k > 0 ? &c.pressure[k - 1] : nullptr;
      const double* above = k + 1 < levels ? &c.pressure[k + 1] : nullptr;
      count_level_keeping_bracket(k, levels, below, &c.pressure[k], above, 1, &count, &bracket, &lost, &lower,
                                  &upper);
    }
    // The same count and bracket as the whole column gives.
    std::vector<uint64_t> counts(1, 0);
    for (uint64_t k = 0; k < levels; ++k) count_levels_above_250hpa(&c.pressure[k], 1, counts.data());
    EXPECT_EQ(count, counts[0]);
    const uint64_t at = bracket_level(counts[0], levels);
    EXPECT_EQ(bracket, at);
    EXPECT_EQ(lost != 0, c.lost);
    // A lost column has no usable pair of pressures, so only its count, bracket and flag are
    // checked.
    if (c.lost) continue;
    // Bit for bit: a NaN kept is the NaN read.
    EXPECT_EQ(std::bit_cast<uint64_t>(lower), std::bit_cast<uint64_t>(c.pressure[at]));
    EXPECT_EQ(std::bit_cast<uint64_t>(upper), std::bit_cast<uint64_t>(c.pressure[at + 1]));
  }
}

TEST(Destagger, AveragesNeighbouringColumnsOrRows) {
  // Two levels, mass grid 2 x 2.
  std::vector<double> u(2 * 2 * 3), v(2 * 3 * 2);
  // Squares are not evenly spaced, so averaging the wrong neighbours gives a different number: the
  // first result is (0 + 1) * 0.5 = 0.5, and the first of level 1 is (36 + 49) * 0.5 = 42.5.
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<double>(i * i);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(3 * i + 1);
  const auto mu = destagger(u, 2, 2, 3, 2, 2, true, false);
  const auto mv = destagger(v, 2, 3, 2, 2, 2, false, true);
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t j = 0; j < 2; ++j) {
      for (uint64_t i = 0; i < 2; ++i) {
        const uint64_t o = (k * 2 + j) * 2 + i;
        // The u rows are 3 wide and the output rows 2 wide, so the two sides need different
        // strides; for v it is the number of rows per level that differs.
        EXPECT_EQ(mu[o], (u[(k * 2 + j) * 3 + i] + u[(k * 2 + j) * 3 + i + 1]) * 0.5);
        EXPECT_EQ(mv[o], (v[(k * 3 + j) * 2 + i] + v[(k * 3 + j + 1) * 2 + i]) * 0.5);
      }
    }
  }
  const std::vector<double> mass = {1, 2, 3, 4};
  // With neither direction staggered the values must pass through unchanged.
  EXPECT_EQ(destagger(mass, 1, 2, 2, 2, 2, false, false), mass);
}

}  // namespace
}  // namespace velmora
