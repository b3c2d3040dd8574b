#include "apps/velmora/derive.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// Keeps NaN: a NaN compares false and passes through.
inline double clamp_negative_to_zero(double x) { return x < 0.0 ? 0.0 : x; }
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
constexpr double kGaussDivisor = 7.519671165517659;

constexpr double kLn25000 = 10.126631103850338;
constexpr double kGravity = 9.80665;

}  // namespace

std::vector<double> celsius_from_kelvin(const std::vector<double>& values) {
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] - 273.15;
  return out;
}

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

std::vector<double> smooth_sea_level_pressure(const std::vector<double>& values, uint64_t rows, uint64_t cols) {
  std::vector<double> out(values.size(), 0.0);
  if (rows == 0 || cols == 0) return out;
  const uint64_t cells = rows * cols;
  if (values.size() < cells) return out;

  double w[kSmoothingRadius + 1];
  for (int k = 0; k <= kSmoothingRadius; ++k) w[k] = kGaussTerms[k] / kGaussDivisor;

  // Signed indices so offsets can run past the edges before they are clamped or wrapped.
  const int64_t nr = static_cast<int64_t>(rows);
  const int64_t nc = static_cast<int64_t>(cols);
  std::vector<double> q(cells);
  for (int64_t i = 0; i < nr; ++i) {
    for (int64_t j = 0; j < nc; ++j) {
      double sum = values[static_cast<size_t>(i) * cols + j] * w[0];
      for (int64_t k = kSmoothingRadius; k >= 1; --k) {
        const int64_t lo = std::max<int64_t>(i - k, 0);
        const int64_t hi = std::min<int64_t>(i + k, nr - 1);
        const double pair = values[static_cast<size_t>(lo) * cols + j] + values[static_cast<size_t>(hi) * cols + j];
        sum += pair * w[k];
      }
      q[static_cast<size_t>(i) * cols + j] = sum;
    }
  }
  for (int64_t i = 0; i < nr; ++i) {
    const double* row = q.data() + static_cast<size_t>(i) * cols;
    for (int64_t j = 0; j < nc; ++j) {
      double sum = row[j] * w[0];
      for (int64_t k = kSmoothingRadius; k >= 1; --k) {
        const int64_t west = ((j - k) % nc + nc) % nc;
        const int64_t east = ((j + k) % nc + nc) % nc;
        const double pair = row[west] + row[east];
        sum += pair * w[k];
      }
      out[static_cast<size_t>(i) * cols + j] = sum;
    }
  }
  return out;
}

std::vector<double> add_pressure_parts(std::vector<double> p, const std::vector<double>& pb) {
  const size_t n = std::min(p.size(), pb.size());
  p.resize(n);
  for (size_t i = 0; i < n; ++i) p[i] = p[i] + pb[i];
  return p;
}

std::vector<double> condensate_path_from(const std::vector<double>& psfc, uint64_t levels,
                                         const std::vector<double>& pressure, const std::vector<double>& q) {
  const uint64_t cells = psfc.size();
  std::vector<double> out(cells, 0.0);
  if (levels == 0) return out;
  for (uint64_t c = 0; c < cells; ++c) {
    double sum = 0.0;
    double p_low = psfc[c];
    for (uint64_t k = 0; k < levels; ++k) {
      const double pk = pressure[k * cells + c];
      double p_high;
      if (k + 1 < levels) {
        p_high = (pk + pressure[(k + 1) * cells + c]) * 0.5;
      } else {
        // Half a layer above the top level; a single-level column has no layer below to measure it by.
        const double below = k > 0 ? pressure[(k - 1) * cells + c] : pk;
        p_high = clamp_negative_to_zero((below - pk) * -0.5 + pk);
      }
      sum += clamp_negative_to_zero(p_low - p_high) * clamp_negative_to_zero(q[k * cells + c]);
      p_low = p_high;
    }
    out[c] = sum / kGravity;
  }
  return out;
}

std::vector<double> destagger(const std::vector<double>& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows) {
  std::vector<double> out(levels * rows * cols);
  size_t o = 0;
  for (uint64_t k = 0; k < levels; ++k) {
    for (uint64_t j = 0; j < rows; ++j) {
      for (uint64_t i = 0; i < cols; ++i) {
        const double a = x[(k * var_rows + j) * var_cols + i];
        if (stagger_cols) {
          out[o++] = (a + x[(k * var_rows + j) * var_cols + i + 1]) * 0.5;
        } else if (stagger_rows) {
          out[o++] = (a + x[(k * var_rows + j + 1) * var_cols + i]) * 0.5;
        } else {
          out[o++] = a;
        }
      }
    }
  }
  return out;
}

std::vector<double> destagger(std::vector<double>&& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows) {
  // In place only while no result lands past the value it comes from.
  if (var_rows < rows || var_cols < cols) {
    return destagger(x, levels, var_rows, var_cols, rows, cols, stagger_cols, stagger_rows);
  }
  size_t o = 0;
  for (uint64_t k = 0; k < levels; ++k) {
    for (uint64_t j = 0; j < rows; ++j) {
      for (uint64_t i = 0; i < cols; ++i) {
        const double a = x[(k * var_rows + j) * var_cols + i];
        if (stagger_cols) {
          x[o++] = (a + x[(k * var_rows + j) * var_cols + i + 1]) * 0.5;
        } else if (stagger_rows) {
          x[o++] = (a + x[(k * var_rows + j + 1) * var_cols + i]) * 0.5;
        } else {
          x[o++] = a;
        }
      }
    }
  }
  x.resize(o);  // the spare capacity stays: giving it back would mean the copy this avoids
  return std::move(x);
}

std::vector<double> interpolate_to_250hpa(const std::vector<double>& x, uint64_t levels, uint64_t cells,
                                          const std::vector<double>& pressure) {
  std::vector<double> out(cells, 0.0);
  if (levels < 2) return out;
  const int64_t top_pair = static_cast<int64_t>(levels) - 2;
  for (uint64_t c = 0; c < cells; ++c) {
    int64_t n = 0;
    for (uint64_t k = 0; k < levels; ++k) {
      if (pressure[k * cells + c] > 25000.0) ++n;
    }
    const uint64_t k = static_cast<uint64_t>(std::min(std::max<int64_t>(n - 1, 0), top_pair));
    const double a = std::log(clamp_below_one_pascal(pressure[k * cells + c]));
    const double b = std::log(clamp_below_one_pascal(pressure[(k + 1) * cells + c]));
    const double d = b - a;
    const double divisor = std::fabs(d) < 1e-9 ? 1e-9 : d;
    double t = (kLn25000 - a) / divisor;
    t = t < 0.0 ? 0.0 : t;
    t = t > 1.0 ? 1.0 : t;
    const double lo = x[k * cells + c];
    const double hi = x[(k + 1) * cells + c];
    out[c] = (hi - lo) * t + lo;
  }
  return out;
}

}  // namespace velmora
