// The grid check on a grid's axes against the same check on every point of it: the same grid or the same
// refusal text, for grids that pass and for each way a grid can fail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "apps/brastel/grid_check.h"
#include "apps/brastel/slab_masking.h"
#include "tests/support/brastel_slabs.h"

namespace {

// Builds grids as a latitude axis and a longitude axis, expands them into one coordinate pair per
// point, and holds check_axes to what check_points says of the expanded grid. Two refusals must
// match as text, two accepted grids field by field. The last test stands apart: it holds
// masked_slab to a separate conversion and masking from the test support code, bit for bit. Most
// axes come from steps, which works out each value from its index, so rounding errors do not add
// up along an axis.
std::vector<double> steps(double first, double step, size_t n) {
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = first + step * static_cast<double>(k);
  return v;
}

TEST(GridAxes, AxesAndPointsGiveTheSameGridOrTheSameRefusal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> lats, lons;
    uint64_t values = 0;  // 0: one per point
  };
  std::vector<double> gaussian = steps(80, -10, 9);
  // Row 5 moves from 30 to 29.99, so the gaps beside it become 10.01 and 9.99 degrees.
  gaussian[5] -= 0.01;
  std::vector<double> uneven_lons = steps(0, 2.5, 12);
  // Column 7 moves from 17.5 to 18, which leaves gaps of 3 and 2 degrees among gaps of 2.5.
  uneven_lons[7] += 0.5;
  std::vector<double> nan_row = steps(60, -5, 4);
  nan_row[2] = nan;
  std::vector<double> nan_col = steps(0, 5, 6);
  nan_col[3] = nan;
  std::vector<double> inf_col = steps(0, 5, 6);
  inf_col[0] = std::numeric_limits<double>::infinity();
  // No case states whether its grid passes, only that both checks must agree. With a NaN on both
  // axes the order matters: row by row, the longitude NaN comes at point 3 and the latitude NaN
  // not until point 2 * 6 = 12.
  std::vector<Case> cases = {
      {"0.25 global", steps(90, -0.25, 721), steps(0, 0.25, 1440)},
      {"across the meridian", steps(-10, 1, 21), {350, 355, 0, 5, 10}},
      {"westward", steps(10, 1, 3), steps(10, -0.25, 81)},
      {"start beyond 180", steps(45, 5, 4), steps(200, 5, 6)},
      {"Gaussian rows", gaussian, steps(0, 10, 36)},
      {"uneven columns", steps(0, 1, 5), uneven_lons},
      {"NaN latitude", nan_row, steps(0, 5, 6)},
      {"NaN longitude", steps(60, -5, 4), nan_col},
      {"NaN in both, the column first", nan_row, nan_col},
      {"infinite first longitude", steps(60, -5, 4), inf_col},
      {"one column", steps(60, -5, 4), {0}},
      {"one row", {60}, steps(0, 5, 6)},
      {"value count", steps(60, -5, 4), steps(0, 5, 6), 23},
  };
  for (const Case& c : cases) {
    const uint64_t nx = c.lons.size(), ny = c.lats.size();
    std::vector<double> lats, lons;
    // Longitude runs fastest: point j * nx + i has latitude j and longitude i.
    for (uint64_t j = 0; j < ny; ++j) {
      for (uint64_t i = 0; i < nx; ++i) {
        lats.push_back(c.lats[j]);
        lons.push_back(c.lons[i]);
      }
    }
    const uint64_t values = c.values ? c.values : nx * ny;
    auto by_points = brastel::check_points(nx, ny, lats, lons, values, 6371.2f);
    auto by_axes = brastel::check_axes(c.lats, c.lons, values, 6371.2f);
    // When the two disagree, exactly one holds an error, and the message picks that one. Stopping
    // here also keeps the code below from taking a grid out of a failed result.
    ASSERT_EQ(by_points.ok(), by_axes.ok()) << c.what << ": " << (by_points.ok() ? by_axes.error() : by_points.error());
    if (!by_points.ok()) {
      EXPECT_EQ(by_axes.error(), by_points.error()) << c.what;
      continue;
    }
    const brastel::LatLonGrid &a = *by_axes, &p = *by_points;
    EXPECT_EQ(a.nx, p.nx) << c.what;
    EXPECT_EQ(a.ny, p.ny) << c.what;
    for (auto [x, y] : {std::pair{a.startlat, p.startlat}, {a.startlon, p.startlon}, {a.deltalat, p.deltalat},
                        {a.deltalon, p.deltalon}, {a.earth_radius_km, p.earth_radius_km}}) {
      EXPECT_EQ(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(y)) << c.what;
    }
  }
}

// An increment that is 0 as written (a float) passes every spacing test but would put all rows, or all
// columns, at one place: refused by both checks alike.
TEST(GridAxes, ZeroIncrementsAreRefused) {
  struct Case {
    const char* what;
    std::vector<double> lats, lons;
    const char* refusal;
  };
  const char* rows = "grid has a latitude increment of 0 deg: all 4 rows lie on the parallel of row 0";
  const char* columns = "grid has a longitude increment of 0 deg: all 3 columns lie on the meridian of column 0";
  // 60 + 1e-50 * k rounds to 60 even in double, so that axis holds four equal values.
  const std::vector<Case> cases = {
      {"rows on one parallel", steps(60, 0, 4), steps(0, 5, 3), rows},
      {"rows closer than a float can tell", steps(60, 1e-50, 4), steps(0, 5, 3), rows},
      {"columns on one meridian", steps(60, -5, 4), {10, 10, 10}, columns},
      {"columns a full turn apart", steps(60, -5, 4), {0, 360, 720}, columns},
  };
  for (const Case& c : cases) {
    const uint64_t nx = c.lons.size(), ny = c.lats.size();
    std::vector<double> lats, lons;
    for (uint64_t j = 0; j < ny; ++j) {
      for (uint64_t i = 0; i < nx; ++i) {
        lats.push_back(c.lats[j]);
        lons.push_back(c.lons[i]);
      }
    }
    auto by_points = brastel::check_points(nx, ny, lats, lons, nx * ny, 6371.2f);
    auto by_axes = brastel::check_axes(c.lats, c.lons, nx * ny, 6371.2f);
    ASSERT_FALSE(by_points.ok()) << c.what;
    ASSERT_FALSE(by_axes.ok()) << c.what;
    // rfind from position 0 can match only at the start, so the refusal may go on after the
    // expected text.
    EXPECT_EQ(by_points.error().rfind(c.refusal, 0), 0u) << c.what << ": " << by_points.error();
    EXPECT_EQ(by_axes.error(), by_points.error()) << c.what;
  }
}

TEST(GridAxes, MaskedSlabConvertsAndCountsInOnePass) {
  const double inf = std::numeric_limits<double>::infinity();
  // As floats, 1e39 overflows to infinity while 3.4028235e38 rounds to the largest finite value,
  // so the two stand on either side of the limit.
  const std::vector<double> specials = {1.5, std::nan(""), -inf, 1e39, -2.25, 3.4028235e38};
  // Lengths around the conversion's chunks, specials spread over every chunk boundary and the tail.
  for (const size_t length : {size_t{6}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{3 * 2048 + 37}}) {
    std::vector<double> values(length);
    for (size_t k = 0; k < length; ++k) {
      // The shortest length takes each special once. In the longer ones the last index of each
      // full 2048 gets a special: 2047 % 6 = 1 picks the NaN, 4095 % 6 = 3 picks 1e39.
      values[k] = length == specials.size() || k % 997 == 0 || k % 2048 == 2047 ? specials[k % specials.size()]
                                                                                 : 0.1 * static_cast<double>(k) - 77.0;
    }
    uint64_t masked = 0;
    const brastel::Slab slab = brastel::masked_slab(values, masked);
    brastel::Slab want = tovra_test::slab_to_f32(values);
    const uint64_t want_masked = tovra_test::mask_slab(want);
    EXPECT_EQ(masked, want_masked) << length;
    if (length == specials.size()) {
      // The NaN, -inf and the overflowing 1e39 are counted; the largest float is not.
      EXPECT_EQ(masked, 3u);
    }
    ASSERT_EQ(slab.size(), length);
    ASSERT_EQ(want.size(), length);
    for (size_t k = 0; k < length; ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(slab[k]), std::bit_cast<uint32_t>(want[k])) << length << " " << k;
    }
  }
}

}  // namespace
