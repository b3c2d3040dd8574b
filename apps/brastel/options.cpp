#include "apps/brastel/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.h"
#include "grib/float_format.h"

namespace brastel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equal_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A decimal floating-point literal: [sign] (inf | infinity | nan | digits[.digits][exp] | .digits[exp]),
// no white space. strtod alone would also take hexadecimal forms, "nan(...)" and leading blanks.
std::optional<double> parse_decimal_float(const std::string& text) {
  std::string_view s(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (equal_lower(body, "inf") || equal_lower(body, "infinity") || equal_lower(body, "nan")) {
    const bool negative = s[0] == '-';
    if (equal_lower(body, "nan")) return negative ? -std::nan("") : std::nan("");
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text is now a plain decimal literal, which strtod reads exactly (overflow to infinity, underflow
  // towards zero) in the C locale this program never leaves.
  return std::strtod(text.c_str(), nullptr);
}

bool takes_value(std::string_view arg) {
  return arg == "--vtable" || arg == "--date" || arg == "--out" || arg == "--map-source" || arg == "--pmin";
}

}  // namespace

std::string usage_text() {
  return "usage: brastel --vtable VTABLE --date YYYY-MM-DD_HH:MM:SS --map-source LABEL --out OUTFILE "
         "[--pmin PA] GRIB [GRIB ...]\n--map-source is required; known labels: " +
         known_labels_text();
}

common::Result<ParsedCommandLine, std::string> parse_options(const std::vector<std::string>& args) {
  std::optional<std::string> vtable, date, out, map_source;
  std::vector<std::string> inputs;
  double pmin_pa = 100.0;

  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "-h" || arg == "--help") return ParsedCommandLine{HelpRequest{}};
    if (takes_value(arg)) {
      if (k + 1 >= args.size()) return common::err(usage_text());
      const std::string& value = args[++k];
      if (arg == "--vtable") {
        vtable = value;
      } else if (arg == "--date") {
        date = value;
      } else if (arg == "--out") {
        out = value;
      } else if (arg == "--map-source") {
        map_source = value;
      } else {
        auto parsed = parse_decimal_float(value);
        if (!parsed) {
          return common::err(fmt::format("--pmin wants pascals, not {}", grib::debug_quoted(value)));
        }
        // The report carries --pmin as a JSON number, which has no NaN or infinity; and a pressure floor
        // that is not a number would silently keep or drop every level.
        if (!std::isfinite(*parsed)) {
          return common::err(
              fmt::format("--pmin wants a finite number of pascals, not {}", grib::debug_quoted(value)));
        }
        pmin_pa = *parsed;
      }
      continue;
    }
    if (arg.starts_with("--")) {
      return common::err(fmt::format("unknown option {}\n{}", common::utf8_lossy(arg), usage_text()));
    }
    inputs.push_back(arg);
  }

  if (!map_source) {
    return common::err(map_source_message("--map-source was not given, and this tool has no default source."));
  }
  ASSIGN_OR_RETURN(const MapSource* source, find_map_source(*map_source));
  if (!vtable || !date || !out) return common::err(usage_text());
  if (inputs.empty()) return common::err(fmt::format("no GRIB inputs given\n{}", usage_text()));
  // HDATE takes the bytes as they are, but the report must carry the date as JSON text.
  if (!common::is_valid_utf8(*date)) {
    return common::err(fmt::format("--date wants UTF-8 text, not {}", grib::debug_quoted(*date)));
  }

  Options options;
  options.vtable = std::move(*vtable);
  options.date = std::move(*date);
  options.out = std::move(*out);
  options.inputs = std::move(inputs);
  options.map_source = source;
  options.pmin_pa = pmin_pa;
  return ParsedCommandLine{std::move(options)};
}

}  // namespace brastel
