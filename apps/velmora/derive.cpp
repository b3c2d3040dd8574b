/*
 * Computes the derived fields from plain arrays: planes run row after row, and volumes are stacked
 * by level from the bottom up. The cloud path and the 250 hPa bracket are built a level at a time
 * with state carried between calls, so levels must be given in ascending order. The whole-volume
 * functions drive the same per-level and per-cell helpers, so both ways share their arithmetic.
 * The clamps let NaN through, so a bad input value shows in its result instead of passing for a
 * number.
 */
#include "apps/velmora/derive.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// Keeps NaN: a NaN compares false and passes through.
inline double clamp_negative_to_zero(double x) { return x < 0.0 ? 0.0 : x; }
// Keeps the logarithm finite for a zero or negative pressure; NaN passes here too.
inline double clamp_below_one_pascal(double x) { return x < 1.0 ? 1.0 : x; }

constexpr int kSmoothingRadius = 12;
// exp(-k^2 / 18) for k = 0..12, written out so the filter does not depend on the math library's exp.
constexpr double kGaussTerms[kSmoothingRadius + 1] = {
    1.0,
    0.9459594689067654,
    0.8007374029168081,
    0.6065306597126334,
    0.41111229050718745,
    0.24935220877729622,
    0.1353352832366127,
    0.0657285286165305,
    0.028565500784550377,
    0.011108996538242306,
    0.0038659201394728076,
    0.001203859994828204,
    0.00033546262790251185,
};
// The centre term plus twice the twelve others, so that the weights add up to one and an even
// field keeps its value but for rounding.
constexpr double kGaussDivisor = 7.519671165517659;

constexpr double kLn25000 = 10.126631103850338;
constexpr double kGravity = 9.80665;

}  // namespace

std::vector<double> celsius_from_kelvin(const std::vector<double>& values) {
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] - 273.15;
  return out;
}

// Converts in the caller's buffer, so no second plane is allocated.
std::vector<double> celsius_from_kelvin(std::vector<double>&& values) {
  for (double& v : values) v = v - 273.15;
  return std::move(values);
}

std::vector<double> precipitation_rate(uint64_t cells, const std::vector<double>& rain,
                                       const std::vector<double>& previous, double dt_hours) {
  std::vector<double> rate(cells, 0.0);
  // Written as a negation so that a NaN interval gives zeros, as zero and negative ones do.
  if (!(dt_hours > 0.0)) return rate;
  const size_t n = std::min({static_cast<size_t>(cells), rain.size(), previous.size()});
  for (size_t i = 0; i < n; ++i) {
    const double d = rain[i] - previous[i];
    // A fall in the total counts as no rain: from 12 to 15 in 3 hours gives 1, from 15 to 12 gives
    // 0. NaN stays NaN.
    rate[i] = std::isnan(d) ? d / dt_hours : std::max(d, 0.0) / dt_hours;
  }
  return rate;
}

// Reduces surface pressure to sea level with a lapse of 0.0065 K per metre; t2 must be in kelvin.
// For 90000 Pa, 1000 m and 288.15 K, d is 6.5, r about 0.0221 and the factor about 1.124, which
// gives about 1012 hPa.
std::vector<double> sea_level_pressure(const std::vector<double>& psfc, const std::vector<double>& hgt,
                                       const std::vector<double>& t2) {
  const size_t n = std::min({psfc.size(), hgt.size(), t2.size()});
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double d = hgt[i] * 0.0065;
    const double r = d / (t2[i] + d);
    const double factor = std::pow(1.0 - r, -5.257);
    const double scaled = factor * psfc[i];
    out[i] = scaled / 100.0;
  }
  return out;
}

namespace {

// The filter of rows x cols values into `out`, which may be the input itself: the input is read in full
// by the first pass before the second writes.
void smooth_into(const double* values, uint64_t rows, uint64_t cols, double* out) {
  const uint64_t cells = rows * cols;
  double w[kSmoothingRadius + 1];
  for (int k = 0; k <= kSmoothingRadius; ++k) w[k] = kGaussTerms[k] / kGaussDivisor;
  constexpr uint64_t r = kSmoothingRadius;

  // Each cell sums its centre and then the pairs of taps from the outermost in; walking whole rows for
  // each tap keeps that order per cell while the inner loops run along contiguous memory.
  // Pass 1, north-south: the taps are whole rows, clamped at the first and the last.
  std::vector<double> q(cells);
  for (uint64_t i = 0; i < rows; ++i) {
    double* qi = q.data() + i * cols;
    const double* vi = values + i * cols;
    for (uint64_t j = 0; j < cols; ++j) qi[j] = vi[j] * w[0];
    // The order of these additions fixes the rounding; another order could change the last bits of
    // the result.
    for (uint64_t k = r; k >= 1; --k) {
      // Beyond the first or last row that row is repeated: row 2 with k = 5 takes row 0.
      const double* a = values + (i >= k ? i - k : 0) * cols;
      const double* b = values + std::min(i + k, rows - 1) * cols;
      for (uint64_t j = 0; j < cols; ++j) qi[j] += (a[j] + b[j]) * w[k];
    }
  }
  // Pass 2, west-east around the globe: each row is copied between the twelve columns on either side
  // that the taps wrap to, so no tap needs a remainder.
  uint64_t west[r], east[r];  // source columns of the padding; narrow rows wrap more than once
  for (uint64_t m = 0; m < r; ++m) {
    // The outer remainder folds cols back to 0. With 5 columns, m = 0 stands for column -12 and
    // gives (5 - 2) % 5 = 3.
    west[m] = (cols - (r - m) % cols) % cols;
    east[m] = m % cols;
  }
  std::vector<double> padded(cols + 2 * r);
  double* centre = padded.data() + r;
  for (uint64_t i = 0; i < rows; ++i) {
    const double* row = q.data() + i * cols;
    for (uint64_t m = 0; m < r; ++m) padded[m] = row[west[m]];
    std::copy(row, row + cols, centre);
    for (uint64_t m = 0; m < r; ++m) centre[cols + m] = row[east[m]];
    double* o = out + i * cols;
    for (uint64_t j = 0; j < cols; ++j) o[j] = centre[j] * w[0];
    for (uint64_t k = r; k >= 1; --k) {
      const double* a = centre - k;
      const double* b = centre + k;
      for (uint64_t j = 0; j < cols; ++j) o[j] += (a[j] + b[j]) * w[k];
    }
  }
}

}  // namespace

std::vector<double> smooth_sea_level_pressure(const std::vector<double>& values, uint64_t rows, uint64_t cols) {
  std::vector<double> out(values.size(), 0.0);
  if (rows == 0 || cols == 0 || values.size() < rows * cols) return out;
  smooth_into(values.data(), rows, cols, out.data());
  return out;
}

// Works in the caller's buffer with the copying form's result: input too short for the grid
// becomes zeros of its own length, and values past the grid are zeroed.
std::vector<double> smooth_sea_level_pressure(std::vector<double>&& values, uint64_t rows, uint64_t cols) {
  if (rows == 0 || cols == 0 || values.size() < rows * cols) {
    std::fill(values.begin(), values.end(), 0.0);
    return std::move(values);
  }
  smooth_into(values.data(), rows, cols, values.data());
  std::fill(values.begin() + static_cast<std::ptrdiff_t>(rows * cols), values.end(), 0.0);
  return std::move(values);
}

std::vector<double> add_pressure_parts(std::vector<double> p, const std::vector<double>& pb) {
  const size_t n = std::min(p.size(), pb.size());
  p.resize(n);
  for (size_t i = 0; i < n; ++i) p[i] = p[i] + pb[i];
  return p;
}

// The lowest layer begins at the surface pressure, not at level 0.
void CondensatePathWalk::start(const double* psfc, size_t n) {
  sum_.assign(n, 0.0);
  p_low_.assign(psfc, psfc + n);
}

// Adds one layer's thickness times its condensate. With a surface of 100000 Pa, levels at 95000
// and 85000 and q = 0.0001, the first layer reaches up to 90000; the top one, whose neighbour is
// the level below, to (95000 - 85000) * -0.5 + 85000 = 80000. Each is 10000 Pa thick and adds 1,
// so finish() gives 2 / 9.80665, about 0.204 kg/m2.
void CondensatePathWalk::add_level(const double* pressure, const double* neighbour, bool top, const double* q) {
  const size_t cells = sum_.size();
  for (size_t c = 0; c < cells; ++c) {
    const double pk = pressure[c];
    // The interface with the level above; above the top, half a layer beyond it.
    const double p_high =
        top ? clamp_negative_to_zero((neighbour[c] - pk) * -0.5 + pk) : (pk + neighbour[c]) * 0.5;
    // A layer across which pressure does not fall, or negative condensate, adds nothing; a NaN
    // makes the column's sum NaN for good.
    sum_[c] += clamp_negative_to_zero(p_low_[c] - p_high) * clamp_negative_to_zero(q[c]);
    p_low_[c] = p_high;
  }
}

void CondensatePathWalk::finish(double* out) const {
  for (size_t c = 0; c < sum_.size(); ++c) out[c] = sum_[c] / kGravity;
}

std::vector<double> condensate_path_from(const std::vector<double>& psfc, uint64_t levels,
                                         const std::vector<double>& pressure, const std::vector<double>& q) {
  const uint64_t cells = psfc.size();
  CondensatePathWalk walk;
  walk.start(psfc.data(), cells);
  for (uint64_t k = 0; k < levels; ++k) {
    const double* pk = pressure.data() + k * cells;
    const bool top = k + 1 == levels;
    // A single-level column has no layer below to measure the top by.
    const double* neighbour = !top ? pk + cells : (k > 0 ? pk - cells : pk);
    walk.add_level(pk, neighbour, top, q.data() + k * cells);
  }
  std::vector<double> out(cells);
  walk.finish(out.data());
  return out;
}

// With stagger_cols each row of x must hold cols + 1 values, and with stagger_rows x must hold
// rows + 1 rows, since the last cell is averaged with the one after it.
void destagger_plane(const double* x, uint64_t var_cols, uint64_t rows, uint64_t cols, bool stagger_cols,
                     bool stagger_rows, double* out) {
  for (uint64_t j = 0; j < rows; ++j) {
    const double* a = x + j * var_cols;
    double* o = out + j * cols;
    if (stagger_cols) {
      for (uint64_t i = 0; i < cols; ++i) o[i] = (a[i] + a[i + 1]) * 0.5;
    } else if (stagger_rows) {
      const double* b = a + var_cols;
      for (uint64_t i = 0; i < cols; ++i) o[i] = (a[i] + b[i]) * 0.5;
    } else {
      std::copy(a, a + cols, o);
    }
  }
}

// var_rows only sets the distance between levels in x, so it must count the extra row of a
// row-staggered variable.
std::vector<double> destagger(const std::vector<double>& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows) {
  std::vector<double> out(levels * rows * cols);
  for (uint64_t k = 0; k < levels; ++k) {
    destagger_plane(x.data() + k * var_rows * var_cols, var_cols, rows, cols, stagger_cols, stagger_rows,
                    out.data() + k * rows * cols);
  }
  return out;
}

namespace {
// NaN does not count.
inline bool above_250hpa(double pressure) { return pressure > 25000.0; }
}  // namespace

// Adds to `counts`, which the caller must set to zero before the first level.
void count_levels_above_250hpa(const double* pressure, uint64_t cells, uint64_t* counts) {
  for (uint64_t c = 0; c < cells; ++c) counts[c] += above_250hpa(pressure[c]) ? 1 : 0;
}

// Counts as count_levels_above_250hpa does and moves each column's bracket along with its count,
// saving the pressures while they are at hand. With 90000, 60000, 30000, 20000 and 10000 Pa the
// bracket goes 0, 1, 2 and stays there, leaving 30000 and 20000.
void count_level_keeping_bracket(uint64_t k, uint64_t levels, const double* below, const double* here,
                                 const double* above, uint64_t cells, uint64_t* counts, uint64_t* bracket,
                                 char* lost, double* p_lower, double* p_upper) {
  if (k == 0) {
    // A count of 0 or 1 brackets at level 0.
    for (uint64_t c = 0; c < cells; ++c) {
      counts[c] += above_250hpa(here[c]) ? 1 : 0;
      bracket[c] = 0;
      lost[c] = 0;
      p_lower[c] = here[c];
      p_upper[c] = above[c];
    }
    return;
  }
  for (uint64_t c = 0; c < cells; ++c) {
    if (!above_250hpa(here[c])) continue;
    const uint64_t at = bracket_level(++counts[c], levels);
    if (at == bracket[c]) continue;
    bracket[c] = at;
    // The count falls behind k where pressure rises again: with 90000, 24000, 24000 and 26000 Pa
    // the count at k = 3 is 2 and the bracket 1, a level no longer among the three buffers.
    lost[c] = at + 1 < k;
    if (lost[c]) continue;
    // The bracket is at k while every level so far has counted; otherwise it is at k - 1 here, and
    // the pair lies one level lower.
    p_lower[c] = at == k ? here[c] : below[c];
    p_upper[c] = at == k ? above[c] : here[c];
  }
}

// The cap leaves a level above to pair with: of 5 levels, counts 0 and 1 give 0, 3 gives 2 and 5
// gives 3.
uint64_t bracket_level(uint64_t count, uint64_t levels) { return count == 0 ? 0 : std::min(count - 1, levels - 2); }

// Where 250 hPa lies between the two levels in log pressure, 0 at the lower and 1 at the upper:
// 30000 and 20000 Pa give about 0.45.
double weight_at_250hpa(double p_below, double p_above) {
  const double a = std::log(clamp_below_one_pascal(p_below));
  const double b = std::log(clamp_below_one_pascal(p_above));
  const double d = b - a;
  // Equal pressures would divide by zero; with the tiny divisor the clamps below settle the
  // weight.
  const double divisor = std::fabs(d) < 1e-9 ? 1e-9 : d;
  double t = (kLn25000 - a) / divisor;
  // A column wholly on one side of 250 hPa takes its end level's value instead of being
  // extrapolated.
  t = t < 0.0 ? 0.0 : t;
  t = t > 1.0 ? 1.0 : t;
  return t;
}

std::vector<double> interpolate_to_250hpa(const std::vector<double>& x, uint64_t levels, uint64_t cells,
                                          const std::vector<double>& pressure) {
  std::vector<double> out(cells, 0.0);
  // One level makes no pair to interpolate between, so the result stays zero.
  if (levels < 2) return out;
  std::vector<uint64_t> counts(cells, 0);
  for (uint64_t k = 0; k < levels; ++k) count_levels_above_250hpa(pressure.data() + k * cells, cells, counts.data());
  for (uint64_t c = 0; c < cells; ++c) {
    const uint64_t k = bracket_level(counts[c], levels);
    const double t = weight_at_250hpa(pressure[k * cells + c], pressure[(k + 1) * cells + c]);
    out[c] = interpolate_at_250hpa(x[k * cells + c], x[(k + 1) * cells + c], t);
  }
  return out;
}

}  // namespace velmora
