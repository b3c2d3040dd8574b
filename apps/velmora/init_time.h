// Dates and times of the tape actions: the valid time found in a tape (no zone, taken as UTC), the
// request's `init` (RFC 3339 with an offset), their published text and the whole seconds between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/civil_date.h"
#include "common/result.h"

namespace velmora {

// A calendar date and time of day, proleptic Gregorian. second 60 is a leap second.
struct ValidTime {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  bool operator==(const ValidTime&) const = default;
};

// A UTC instant: seconds since 1970-01-01T00:00:00Z and nanoseconds, which reach beyond one second only
// inside a leap second.
struct UtcInstant {
  int64_t seconds = 0;
  int64_t nanos = 0;
};

using common::days_from_civil;
bool is_valid_date(int64_t year, unsigned month, unsigned day);

UtcInstant to_instant(const ValidTime& t);

// Whole seconds of (later - earlier), truncated toward zero.
int64_t whole_seconds_between(const UtcInstant& later, const UtcInstant& earlier);

// "YYYY-MM-DD_HH:MM:SS" or "YYYY-MM-DD_HH_MM_SS" at the first position of the text where one parses.
std::optional<ValidTime> scan_valid_timestamp(std::string_view text);

// "%Y-%m-%dT%H:%M:%SZ"; years outside 0..9999 carry a sign and at least four digits.
std::string format_valid_time(const ValidTime& t);

// An RFC 3339 date and time with a UTC offset, converted to UTC. Errors are "premature end of input",
// "input contains invalid characters", "input is out of range" and "trailing input".
common::Result<UtcInstant, std::string> parse_rfc3339(std::string_view text);

}  // namespace velmora
