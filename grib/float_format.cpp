#include "grib/float_format.h"

#include <cmath>

namespace grib {
namespace {

template <typename F>
std::string debug_form(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  const F mag = std::fabs(v);
  const common::ShortestDigits d = common::shortest_digits(mag);
  // Compare the magnitude itself, in its own precision, not its digits: 1e-4 stays plain, 1e16 switches.
  // Zero is "0.0", not an exponent form.
  if (mag != 0 && (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16))) {
    common::append_exponent(out, d, false);
  } else {
    common::append_positional(out, d, true);
  }
  return out;
}

}  // namespace

std::string format_debug_float(double v) { return debug_form(v); }
std::string format_debug_float(float v) { return debug_form(v); }

}  // namespace grib
