/*
 * Reads timestamps in two ways and brings them to UTC instants that can be subtracted. The tape's
 * time is searched for anywhere in a text and stays a calendar value until to_instant converts it,
 * while the RFC 3339 parser consumes its whole input, applies the offset and gives an instant
 * directly. Both accept second 60 and share the same calendar check.
 */
#include "apps/velmora/init_time.h"

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The month must be 1 to 12, as it indexes the table. Century years are leap only when divisible
// by 400: 2000 is, 1900 is not.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// A fixed-width timestamp window; sep is the character between the time-of-day fields.
std::optional<ValidTime> parse_window(std::string_view w, char sep) {
  // 'd' stands for any digit and ':' for sep, while the other characters must match as they are.
  // Both time separators are thus the same: 12:30_00 fits neither form.
  static constexpr char kShape[] = "dddd-dd-dd_dd:dd:dd";
  if (w.size() != 19) return std::nullopt;
  for (size_t i = 0; i < 19; ++i) {
    char want = kShape[i];
    if (want == ':') want = sep;
    if (want == 'd' ? !is_digit(w[i]) : w[i] != want) return std::nullopt;
  }
  // The shape check has already proved that these positions hold digits.
  const auto num = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(w[at + i] - '0');
    return v;
  };
  ValidTime t;
  t.year = num(0, 4);
  t.month = num(5, 2);
  t.day = num(8, 2);
  t.hour = num(11, 2);
  t.minute = num(14, 2);
  t.second = num(17, 2);
  if (!is_valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

bool is_char_boundary(std::string_view text, size_t i) {
  // A UTF-8 continuation byte has 10 as its top bits; any other byte, or the end of the text, is a
  // boundary.
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// Reads exactly n digits at pos; reports which error stops it.
const char* read_digits(std::string_view s, size_t& pos, size_t n, unsigned& out) {
  // pos advances past each digit accepted, so on failure it stays at the one that stopped the
  // read. Null means success, as in expect.
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) return kTooShort;
    if (!is_digit(s[pos])) return kInvalid;
    out = out * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
  }
  return nullptr;
}

const char* expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size()) return kTooShort;
  if (s[pos] != c) return kInvalid;
  ++pos;
  return nullptr;
}

}  // namespace

bool is_valid_date(int64_t year, unsigned month, unsigned day) {
  // The month is tested first because days_in_month indexes its table by it.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

UtcInstant to_instant(const ValidTime& t) {
  // A leap second counts as the 60th second of its minute, one second after :59.
  return UtcInstant{days_from_civil(t.year, t.month, t.day) * 86400 + static_cast<int64_t>(t.hour) * 3600 +
                        static_cast<int64_t>(t.minute) * 60 + static_cast<int64_t>(t.second),
                    0};
}

int64_t whole_seconds_between(const UtcInstant& later, const UtcInstant& earlier) {
  // Nanoseconds of a second or more are carried into the seconds first, so that the remainders can
  // be compared: 59 s with 1500000000 ns becomes 60 s and 500000000 ns.
  int64_t ls = later.seconds + later.nanos / 1000000000;
  int64_t ln = later.nanos % 1000000000;
  int64_t es = earlier.seconds + earlier.nanos / 1000000000;
  int64_t en = earlier.nanos % 1000000000;
  int64_t secs = ls - es;
  const int64_t nd = ln - en;
  // A remainder of opposite sign means the difference falls short of secs. From 8.7 s to 10.2 s,
  // secs is 2 and nd negative, giving 1; the other way round, -2 becomes -1.
  if (secs > 0 && nd < 0) --secs;
  if (secs < 0 && nd > 0) ++secs;
  return secs;
}

std::optional<ValidTime> scan_valid_timestamp(std::string_view text) {
  // Adding to i rather than subtracting from the size keeps texts under 19 bytes from wrapping
  // around. A window of the right shape with an impossible date does not end the search.
  for (size_t i = 0; i + 19 <= text.size(); ++i) {
    if (!is_char_boundary(text, i) || !is_char_boundary(text, i + 19)) continue;
    const std::string_view w = text.substr(i, 19);
    if (auto t = parse_window(w, ':')) return t;
    if (auto t = parse_window(w, '_')) return t;
  }
  return std::nullopt;
}

std::string format_valid_time(const ValidTime& t) {
  // The width of 5 includes the sign: -5 becomes -0005 and 12345 becomes +12345.
  std::string year = (t.year >= 0 && t.year <= 9999) ? fmt::format("{:04}", t.year) : fmt::format("{:+05}", t.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, t.month, t.day, t.hour, t.minute, t.second);
}

common::Result<UtcInstant, std::string> parse_rfc3339(std::string_view s) {
  const auto fail = [](const char* text) { return common::err(std::string(text)); };
  // Tested before any character, so a short text is reported as ended early even when its
  // characters are also invalid.
  if (s.size() < 19) return fail(kTooShort);
  size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  const char* e;
  if ((e = read_digits(s, pos, 4, year))) return fail(e);
  if ((e = expect(s, pos, '-'))) return fail(e);
  if ((e = read_digits(s, pos, 2, month))) return fail(e);
  if (month < 1 || month > 12) return fail(kOutOfRange);
  if ((e = expect(s, pos, '-'))) return fail(e);
  if ((e = read_digits(s, pos, 2, day))) return fail(e);
  // Only a coarse bound; the length of the month is checked once the whole input has been read, so
  // 30 February followed by extra text reports the trailing input.
  if (day < 1 || day > 31) return fail(kOutOfRange);
  if (pos >= s.size()) return fail(kTooShort);
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return fail(kInvalid);
  ++pos;
  if ((e = read_digits(s, pos, 2, hour))) return fail(e);
  if (hour > 23) return fail(kOutOfRange);
  if ((e = expect(s, pos, ':'))) return fail(e);
  if ((e = read_digits(s, pos, 2, minute))) return fail(e);
  if (minute > 59) return fail(kOutOfRange);
  if ((e = expect(s, pos, ':'))) return fail(e);
  if ((e = read_digits(s, pos, 2, second))) return fail(e);
  if (second > 60) return fail(kOutOfRange);

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size()) return fail(kTooShort);
    if (!is_digit(s[pos])) return fail(kInvalid);
    // The first digit counts 100000000 ns, so .5 gives 500000000. After nine digits scale is 0 and
    // further ones add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are read and dropped
      scale /= 10;
      ++pos;
    }
  }

  // The offset is mandatory: a time that ends here is an error, not taken as UTC.
  if (pos >= s.size()) return fail(kTooShort);
  int64_t offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    int sign;
    if (s[pos] == '+') {
      sign = 1;
      ++pos;
    } else if (s[pos] == '-') {
      sign = -1;
      ++pos;
    } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      // The sign takes three bytes in UTF-8.
      pos += 3;
    } else {
      return fail(kInvalid);
    }
    unsigned oh, om;
    if ((e = read_digits(s, pos, 2, oh))) return fail(e);
    if ((e = expect(s, pos, ':'))) return fail(e);
    if ((e = read_digits(s, pos, 2, om))) return fail(e);
    if (om > 59 || oh >= 24) return fail(kOutOfRange);
    offset_seconds = sign * (static_cast<int64_t>(oh) * 3600 + static_cast<int64_t>(om) * 60);
  }
  if (pos != s.size()) return fail(kTrailing);
  if (!is_valid_date(year, month, day)) return fail(kOutOfRange);

  if (second == 60) {
    // A leap second: second 59 of the minute, one second on.
    second = 59;
    // Unlike to_instant, this keeps the leap second apart from the next minute's first:
    // 23:59:60.25 is second 59 with 1250000000 ns. whole_seconds_between carries the excess.
    nanos += 1000000000;
  }
  ValidTime local{year, month, day, hour, minute, second};
  UtcInstant out = to_instant(local);
  // Local time is UTC plus the offset, so 12:00:00+02:00 becomes 10:00:00 UTC.
  out.seconds -= offset_seconds;
  out.nanos = nanos;
  return out;
}

}  // namespace velmora
