// The time a decoded field describes: its reference time and its forecast offset. One intermediate file
// holds one time, so two fields filed under one name and level must agree on the time they are valid at
// (reference plus offset): 00Z + 6 h and 06Z + 0 h agree, 00Z + 0 h and 00Z + 6 h do not.
#pragma once

#include <cstdint>
#include <string>

#include "grib/grib1.h"
#include "grib/grib2.h"

namespace brastel {

struct FieldTime {
  int64_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Offsets in units of fixed length are held in seconds, so that 360 minutes and 6 hours agree; months
  // and years keep their value and unit code.
  bool in_seconds = true;
  uint8_t unit = 0;
  int64_t offset = 0;

  // Same valid time. Offsets in months or years have no length in seconds: those agree only when the
  // reference, the unit and the value all agree.
  friend bool operator==(const FieldTime& a, const FieldTime& b);
  // "2024-01-01T00:00:00Z + 6 h"
  std::string text() const;
};

FieldTime grib1_field_time(const grib::Grib1ProductDefinition& pds);
FieldTime grib2_field_time(const grib::Grib2DateTime& reference, uint8_t time_unit, uint32_t forecast_time);

}  // namespace brastel
