#include "grib/gaussian.h"

#include <cmath>
#include <numbers>

namespace grib::detail {

namespace {
constexpr int kMaxNewtonSteps = 100;
constexpr double kNewtonTolerance = 1e-15;
constexpr double kDegreesPerRadian = 57.29577951308232;
}  // namespace

std::vector<double> gaussian_latitudes(uint32_t n) {
  std::vector<double> lats;
  lats.reserve(n);
  const uint64_t degree = 2 * static_cast<uint64_t>(n);
  const double nd = static_cast<double>(degree);
  for (uint64_t k = 0; k < n; ++k) {
    // The classic first guess for the k-th root of P_2N, close enough for Newton to converge to it.
    double x = std::cos(static_cast<double>(4 * k + 3) * std::numbers::pi / static_cast<double>(8 * static_cast<uint64_t>(n) + 2));
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
      double p_prev = 1.0;  // p_(j-2)
      double p = x;         // p_(j-1), then p_j
      for (uint64_t j = 2; j <= degree; ++j) {
        const double jd = static_cast<double>(j);
        const double next = ((2.0 * jd - 1.0) * x * p - (jd - 1.0) * p_prev) / jd;
        p_prev = p;
        p = next;
      }
      const double derivative = nd * (x * p - p_prev) / (x * x - 1.0);
      const double dx = p / derivative;
      x = x - dx;
      if (std::fabs(dx) < kNewtonTolerance) break;
    }
    lats.push_back(std::acos(x) * -kDegreesPerRadian + 90.0);
  }
  return lats;
}

}  // namespace grib::detail
