#include "apps/brastel/field_time.h"

#include <optional>

#include <fmt/format.h>

#include "common/civil_date.h"

namespace brastel {
namespace {

// Seconds per unit of the GRIB1 Code Table 4 and GRIB2 Code Table 4.4, for the units of fixed length. The
// two tables agree but for the code of the second: 254 in GRIB1, 13 in GRIB2.
std::optional<int64_t> unit_seconds(uint8_t unit, uint8_t second_code) {
  if (unit == second_code) return 1;
  switch (unit) {
    case 0: return 60;
    case 1: return 3600;
    case 2: return 86400;
    case 10: return 3 * 3600;
    case 11: return 6 * 3600;
    case 12: return 12 * 3600;
    default: return std::nullopt;
  }
}

int64_t reference_seconds(const FieldTime& t) {
  return common::days_from_civil(t.year, t.month, t.day) * 86400 + int64_t{t.hour} * 3600 +
         int64_t{t.minute} * 60 + t.second;
}

void set_offset(FieldTime& t, int64_t value, uint8_t unit, std::optional<int64_t> seconds) {
  t.unit = unit;
  if (seconds) {
    t.in_seconds = true;
    t.offset = value * *seconds;
  } else {
    t.in_seconds = false;
    t.offset = value;
  }
}

}  // namespace

bool operator==(const FieldTime& a, const FieldTime& b) {
  if (a.in_seconds && b.in_seconds) return reference_seconds(a) + a.offset == reference_seconds(b) + b.offset;
  return a.in_seconds == b.in_seconds && a.year == b.year && a.month == b.month && a.day == b.day &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.unit == b.unit &&
         a.offset == b.offset;
}

std::string FieldTime::text() const {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z + ", year, month, day, hour, minute, second);
  if (!in_seconds) return out + fmt::format("{} (time unit {})", offset, unit);
  if (offset % 3600 == 0) return out + fmt::format("{} h", offset / 3600);
  if (offset % 60 == 0) return out + fmt::format("{} min", offset / 60);
  return out + fmt::format("{} s", offset);
}

FieldTime grib1_field_time(const grib::Grib1ProductDefinition& pds) {
  FieldTime t;
  // Octet 25 counts centuries from 1 (the 21st century is 21, and its year 0 is 2000 stored as year 100).
  t.year = (static_cast<int64_t>(pds.century) - 1) * 100 + pds.year_of_century;
  t.month = pds.month;
  t.day = pds.day;
  t.hour = pds.hour;
  t.minute = pds.minute;
  // Time range indicator 10 spreads one offset over P1 and P2; 2 to 5 describe a range that ends at P2;
  // every other indicator is valid at P1.
  int64_t value = pds.p1;
  if (pds.time_range_indicator == 10) {
    value = (int64_t{pds.p1} << 8) | pds.p2;
  } else if (pds.time_range_indicator >= 2 && pds.time_range_indicator <= 5) {
    value = pds.p2;
  }
  set_offset(t, value, pds.time_unit, unit_seconds(pds.time_unit, 254));
  return t;
}

FieldTime grib2_field_time(const grib::Grib2DateTime& reference, uint8_t time_unit, uint32_t forecast_time) {
  FieldTime t;
  t.year = reference.year;
  t.month = reference.month;
  t.day = reference.day;
  t.hour = reference.hour;
  t.minute = reference.minute;
  t.second = reference.second;
  set_offset(t, forecast_time, time_unit, unit_seconds(time_unit, 13));
  return t;
}

}  // namespace brastel
