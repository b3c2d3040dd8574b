// Two fields filed under one name and level must be valid at the same time: reference plus offset.
#include "apps/brastel/field_time.h"

#include <gtest/gtest.h>

namespace brastel {
namespace {

// Sets the date down to the hour and nothing finer; any other member of the struct keeps its
// initial value.
grib::Grib2DateTime at(int32_t year, uint8_t month, uint8_t day, uint8_t hour) {
  grib::Grib2DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  return t;
}

TEST(FieldTime, FieldsAgreeWhenValidAtTheSameInstant) {
  struct Case {
    const char* what;
    FieldTime a, b;
    bool same;
  };
  // After the reference time come a unit code and a count: 0 is minutes, 1 hours, 2 days, 3
  // months, 13 seconds. One month and 31 days from 1 January both end on 1 February, yet must
  // compare unequal, so a month may not be turned into days or seconds.
  const Case cases[] = {
      {"same reference, same offset", grib2_field_time(at(2024, 1, 1, 0), 1, 6),
       grib2_field_time(at(2024, 1, 1, 0), 1, 6), true},
      {"analysis against a 6 h forecast", grib2_field_time(at(2024, 1, 1, 0), 1, 0),
       grib2_field_time(at(2024, 1, 1, 0), 1, 6), false},
      {"360 minutes against 6 hours", grib2_field_time(at(2024, 1, 1, 0), 0, 360),
       grib2_field_time(at(2024, 1, 1, 0), 1, 6), true},
      {"00Z + 6 h against the 06Z analysis", grib2_field_time(at(2024, 1, 1, 0), 1, 6),
       grib2_field_time(at(2024, 1, 1, 6), 1, 0), true},
      {"a day across the month end", grib2_field_time(at(2024, 1, 31, 12), 1, 24),
       grib2_field_time(at(2024, 2, 1, 12), 1, 0), true},
      {"one month against 31 days", grib2_field_time(at(2024, 1, 1, 0), 3, 1),
       grib2_field_time(at(2024, 1, 1, 0), 2, 31), false},
      {"one month twice", grib2_field_time(at(2024, 1, 1, 0), 3, 1), grib2_field_time(at(2024, 1, 1, 0), 3, 1),
       true},
      {"seconds in each edition's own code", grib2_field_time(at(2024, 1, 1, 0), 13, 3600),
       grib2_field_time(at(2024, 1, 1, 1), 1, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.same) << c.what << ": " << c.a.text() << " / " << c.b.text();
}

TEST(FieldTime, Grib1OffsetsCountInTheSameSeconds) {
  grib::Grib1ProductDefinition pds;
  // GRIB1 splits the year: century 21 and year 24 give (21 - 1) * 100 + 24 = 2024.
  pds.century = 21;
  pds.year_of_century = 24;
  pds.month = 1;
  pds.day = 1;
  pds.hour = 0;
  pds.time_unit = 254;  // seconds
  pds.p1 = 0;
  pds.p2 = 0;
  pds.time_range_indicator = 10;  // one offset over P1 and P2
  // P1 is the high octet: 84 * 256 + 96 = 21600, more than either octet could hold alone.
  pds.p1 = 0x54;
  pds.p2 = 0x60;  // 0x5460 = 21600 s = 6 h
  EXPECT_EQ(grib1_field_time(pds), grib2_field_time(at(2024, 1, 1, 6), 1, 0)) << grib1_field_time(pds).text();
  // Only the unit changes, so a comparison of bare counts would fail here.
  pds.time_unit = 1;  // hours: 21600 h is not 6 h
  EXPECT_FALSE(grib1_field_time(pds) == grib2_field_time(at(2024, 1, 1, 6), 1, 0));
}

}  // namespace
}  // namespace brastel
