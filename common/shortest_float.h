// Shortest round-trip decimal digits of a float and the two notations built from them. Each program's
// number forms (JSON, message texts, debug texts) choose a notation and their own words for NaN and the
// infinities on top of this core.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// A finite magnitude as 0.d1d2...dk x 10^point, with the fewest digits that read back to the same value in
// its own precision. Zero is the single digit 0 with point 1.
struct ShortestDigits {
  char digits[24];
  size_t count = 0;  // no trailing zeros except for zero itself
  int point = 0;

  std::string_view view() const { return {digits, count}; }
};

template <typename F>
ShortestDigits shortest_digits(F magnitude) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  // Layout "d[.ddd]e(+|-)xx".
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  ShortestDigits d;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits[d.count++] = s[i];
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  d.point = exp10 + 1;
  return d;
}

// Positional notation: 250, 0.25, 0.0000001; `point_on_integral` writes integral values as 250.0.
inline void append_positional(std::string& out, const ShortestDigits& d, bool point_on_integral) {
  const std::string_view digits = d.view();
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (static_cast<size_t>(d.point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(d.point) - digits.size(), '0');
    if (point_on_integral) out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<size_t>(d.point));
  }
}

// Exponent notation: the first digit, the others after a point, "e" and the decimal exponent (1e-7, 1.5e16;
// `plus_sign` writes 1.5e+16).
inline void append_exponent(std::string& out, const ShortestDigits& d, bool plus_sign) {
  const std::string_view digits = d.view();
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int exp10 = d.point - 1;
  out += 'e';
  if (exp10 < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
}

// The shortest digits in positional notation, never an exponent, no point on integral values: 90, -45.5,
// 0.002, -0. NaN is "NaN", the infinities "inf" and "-inf".
template <typename F>
std::string shortest_positional(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  append_positional(out, shortest_digits(std::fabs(v)), false);
  return out;
}

}  // namespace common
