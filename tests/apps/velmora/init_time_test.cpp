/*
 * Table-driven checks of four time conversions: RFC 3339 text to an instant, a timestamp found
 * inside a longer name, a calendar time to its published text, and a lead in seconds to rounded
 * hours and a frame stem. Parsed instants are compared by their distance in whole seconds, so the
 * tables hold plain numbers. A refused text is checked by its exact message, a scan that finds
 * nothing by nullopt. The tests share nothing but one constant instant, so their order does not
 * matter.
 */
#include "apps/velmora/init_time.h"

#include <gtest/gtest.h>

#include "apps/velmora/tape_actions.h"

namespace velmora {
namespace {

// Zero point of the accepted-text table: 23:00 on the evening before, at offset -01:00, is this
// same moment and gives 0.
const UtcInstant kMidnight = to_instant(ValidTime{2024, 1, 1, 0, 0, 0});

struct ParseCase {
  const char* text;
  int64_t seconds_after_midnight;  // of 2024-01-01 UTC, whole seconds
};

// The offset is subtracted to reach UTC: 06:00 at +01:00 is 05:00, at -02:30 it is 08:30. Second
// 60 runs on into the next minute, so 00:59:60 gives 3600.
TEST(InitParse, AcceptsRfc3339WithOffsets) {
  // The minus sign U+2212 is accepted as its three UTF-8 bytes. Its literal is split because a hex
  // escape would otherwise swallow the digits "02" that follow.
  const std::vector<ParseCase> cases = {
      {"2024-01-01T06:00:00Z", 6 * 3600},
      {"2024-01-01t06:00:00z", 6 * 3600},
      {"2024-01-01 06:00:00Z", 6 * 3600},
      {"2024-01-01T06:00:00+01:00", 5 * 3600},
      {"2024-01-01T06:00:00-02:30", 8 * 3600 + 1800},
      {"2024-01-01T06:00:00\xE2\x88\x92" "02:30", 8 * 3600 + 1800},
      {"2024-01-01T06:00:00.999Z", 6 * 3600},
      {"2024-01-01T00:59:60Z", 3600},
      {"2023-12-31T23:00:00-01:00", 0},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(whole_seconds_between(*t, kMidnight), c.seconds_after_midnight) << c.text;
  }
}

struct InitTimeErrorCase {
  const char* text;
  const char* message;
};

// A range error in an early field wins over a bad character further on, as month 13 does before
// "0x". Whether the day exists in its month is settled last: February 30 with a trailing space
// reports the trailing input.
TEST(InitParse, ErrorsReadLeftToRight) {
  const std::vector<InitTimeErrorCase> cases = {
      {"", "premature end of input"},
      {"2024-01-01T06:00", "premature end of input"},
      {"2024-01-01T06:00:00", "premature end of input"},
      {"2024-01-01T06:00:00+01", "premature end of input"},
      {"2024-01-01T06:00:00.", "premature end of input"},
      {"2024/01/01T06:00:00Z", "input contains invalid characters"},
      {"2024-01-01X06:00:00Z", "input contains invalid characters"},
      {"2024-01-01T06:00:00+0100", "input contains invalid characters"},
      {"2024-01-01T06:00:00 Z", "input contains invalid characters"},
      {"2024-13-01T06:00:00Z", "input is out of range"},
      {"2024-13-01T06:0x:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T06:60:00Z", "input is out of range"},
      {"2024-01-01T06:00:61Z", "input is out of range"},
      {"2024-01-01T06:00:00+24:00", "input is out of range"},
      {"2024-01-01T06:00:00+01:60", "input is out of range"},
      {"2023-02-29T06:00:00Z", "input is out of range"},
      {"2024-01-01T06:00:00Zjunk", "trailing input"},
      {"2023-02-30T06:00:00Z ", "trailing input"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

// The second fields alone differ by 2, so a result of 1 shows that the fractions are kept in the
// instant and not dropped by the parser.
TEST(InitParse, FractionsCountTowardTheWholeSeconds) {
  const auto a = parse_rfc3339("2024-01-01T06:00:00.75Z");
  const auto b = parse_rfc3339("2024-01-01T06:00:02.25Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(whole_seconds_between(*b, *a), 1);   // 1.5 s truncated
  EXPECT_EQ(whole_seconds_between(*a, *b), -1);  // -1.5 s truncated toward zero
}

struct ScanCase {
  const char* text;
  std::optional<ValidTime> found;
};

// The date and time must be joined by an underscore, while the time's own separators may be colons
// or underscores. An impossible date such as February 30 does not end the scan, which goes on to
// the next window.
TEST(Timestamps, ScanFindsTheLeftmostValidWindow) {
  const std::vector<ScanCase> cases = {
      {"wrfout_d01_2024-01-01_06:00:00", ValidTime{2024, 1, 1, 6, 0, 0}},
      {"wrfout_d01_2024-01-01_06_00_00", ValidTime{2024, 1, 1, 6, 0, 0}},
      {"a_2024-03-01_12:30:15_b_2025-01-01_00:00:00", ValidTime{2024, 3, 1, 12, 30, 15}},
      {"2024-02-30_00:00:00 then 2024-02-29_01:00:00", ValidTime{2024, 2, 29, 1, 0, 0}},
      {"\xC3\xA9" "2024-01-01_06:00:00\xC3\xA9", ValidTime{2024, 1, 1, 6, 0, 0}},
      {"2024-01-01T06:00:00", std::nullopt},
      {"2024-01-01_25:00:00", std::nullopt},
      {"2024-01-01_06:00:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_valid_timestamp(c.text), c.found) << c.text;
}

// Years 0 to 9999 are padded to four digits without a sign; outside that range a sign is written.
TEST(Timestamps, PublishedForm) {
  EXPECT_EQ(format_valid_time(ValidTime{2024, 1, 1, 6, 0, 0}), "2024-01-01T06:00:00Z");
  EXPECT_EQ(format_valid_time(ValidTime{987, 12, 31, 23, 59, 60}), "0987-12-31T23:59:60Z");
  EXPECT_EQ(format_valid_time(ValidTime{-1, 1, 2, 3, 4, 5}), "-0001-01-02T03:04:05Z");
  EXPECT_EQ(format_valid_time(ValidTime{10000, 1, 1, 0, 0, 0}), "+10000-01-01T00:00:00Z");
}

// Halves go to the even hour: 1.5 h and 2.5 h both give 2. The stem is padded to three characters
// with the minus counted, so -6 becomes "-06".
TEST(Lead, RoundsHoursToEvenAndNamesTheFrame) {
  const std::vector<std::pair<int64_t, int64_t>> leads = {
      {45 * 60, 1}, {30 * 60, 0}, {90 * 60, 2}, {150 * 60, 2}, {-6 * 3600, -6}, {-30 * 60, 0}, {6 * 3600, 6}};
  for (const auto& [seconds, hours] : leads) EXPECT_EQ(lead_hours(seconds), hours) << seconds;
  const std::vector<std::pair<int64_t, const char*>> stems = {
      {0, "f000"}, {6, "f006"}, {120, "f120"}, {1234, "f1234"}, {-6, "f-06"}, {-120, "f-120"}};
  for (const auto& [lead, stem] : stems) EXPECT_EQ(frame_stem(lead), stem) << lead;
}

}  // namespace
}  // namespace velmora
