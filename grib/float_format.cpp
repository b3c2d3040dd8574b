#include "grib/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace grib {
namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: value = 0.d1d2...dk x 10^(point).
struct Digits {
  std::string digits;  // no leading or trailing zeros
  int point;           // position of the decimal point relative to the first digit
};

template <typename F>
Digits shortest_digits(F magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // Layout "d[.ddd]e[+-]XX".
  size_t e = s.find('e');
  Digits d;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp10 + 1;
  return d;
}

// Plain positional notation; `min_fraction` is the number of fraction digits always written.
std::string plain(const Digits& d, size_t min_fraction) {
  std::string out;
  const int k = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
    return out;
  }
  if (d.point >= k) {
    out = d.digits;
    out.append(static_cast<size_t>(d.point - k), '0');
    if (min_fraction > 0) {
      out += '.';
      out.append(min_fraction, '0');
    }
    return out;
  }
  out = d.digits.substr(0, static_cast<size_t>(d.point));
  out += '.';
  out += d.digits.substr(static_cast<size_t>(d.point));
  return out;
}

std::string exponent_form(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += fmt::format("e{}", d.point - 1);
  return out;
}

template <typename F>
std::string special(F v, bool debug, bool* handled) {
  *handled = true;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) {
    std::string z = std::signbit(v) ? "-0" : "0";
    if (debug) z += ".0";
    return z;
  }
  *handled = false;
  return {};
}

template <typename F>
std::string message_form(F v) {
  bool handled = false;
  std::string s = special(v, false, &handled);
  if (handled) return s;
  std::string out = std::signbit(v) ? "-" : "";
  return out + plain(shortest_digits(std::fabs(v)), 0);
}

template <typename F>
std::string debug_form(F v) {
  bool handled = false;
  std::string s = special(v, true, &handled);
  if (handled) return s;
  std::string out = std::signbit(v) ? "-" : "";
  const F mag = std::fabs(v);
  Digits d = shortest_digits(mag);
  // Compare the magnitude itself, in its own precision, not its digits: 1e-4 stays plain, 1e16 switches.
  if (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16)) return out + exponent_form(d);
  return out + plain(d, 1);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Characters that would break the one-line, visible form: controls, the line and paragraph separators,
// and the invisible format characters.
bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return true;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes there are not UTF-8.
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  uint32_t v;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace

std::string format_message_float(double v) { return message_form(v); }
std::string format_message_float(float v) { return message_form(v); }
std::string format_debug_float(double v) { return debug_form(v); }
std::string format_debug_float(float v) { return debug_form(v); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          append_utf8(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace grib
