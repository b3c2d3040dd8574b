#include "common/utf8.h"

#include <gtest/gtest.h>

#include "common/os_error.h"

namespace {

struct Case {
  std::string bytes;
  std::string message;  // empty when valid
};

TEST(Utf8, CheckReportsFirstFaultWithLengthAndIndex) {
  const Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"\xC3\xA9t\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"\xEF\xBF\xBF", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"x\xE2\x82Z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98Z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto fault = common::utf8_check(c.bytes);
    if (c.message.empty()) {
      EXPECT_FALSE(fault.has_value()) << c.bytes;
    } else {
      ASSERT_TRUE(fault.has_value()) << c.message;
      EXPECT_EQ(fault->message(), c.message);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xE2\x82Z", r + "Z"},             // truncated 3-byte sequence: one replacement
      {"\xF0\x9F\x98", r},                // truncated at end: one replacement
      {"\xC0\xAF", r + r},                // each invalid byte on its own
      {"\xED\xA0\x80", r + r + r},        // surrogate encoding: three maximal subparts of one byte
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::utf8_lossy(in), want);
}

TEST(OsError, FormatsTextAndNumber) {
  EXPECT_EQ(common::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(common::os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace

namespace {

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  struct Case {
    std::string bytes;
    size_t len;  // 0 when the bytes at index 0 are not a character
    uint32_t cp;
  };
  const Case cases[] = {
      {"A", 1, 0x41},           {"\xC3\xA9", 2, 0xE9},        {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600}, {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},       {"\xED\xA0\x80", 0, 0},       {"\xE2\x82", 0, 0},
      {"\x80", 0, 0},           {"\xF4\x90\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(common::utf8_decode(c.bytes, 0, &cp), c.len) << c.bytes;
    if (c.len == 0) continue;
    EXPECT_EQ(cp, c.cp);
    std::string back;
    common::append_utf8(back, cp);
    EXPECT_EQ(back, c.bytes);
  }
}

// A prefix within a byte budget ends between characters: a character that would not fit whole is left out,
// whatever its length, and an invalid sequence counts as the unit utf8_lossy replaces.
TEST(Utf8, PrefixEndsBetweenCharacters) {
  struct PrefixCase {
    std::string bytes;
    size_t max;
    std::string prefix;
  };
  const PrefixCase cases[] = {
      {"", 4, ""},
      {"abc", 4, "abc"},
      {"abcdef", 4, "abcd"},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},              // exactly the budget
      {"abc\xC3\xA9", 4, "abc"},                     // a 2-byte character astride
      {"ab\xE2\x82\xAC", 4, "ab"},                  // a 3-byte one
      {"a\xF0\x9F\x98\x80", 4, "a"},               // a 4-byte one
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xE2\x82\xAC", 0, ""},
      {"ab\x80\x80" "cd", 4, "ab\x80\x80"},        // stray continuation bytes, one unit each
      {"abc\xE2\x82Z", 4, "abc"},                    // a 2-byte invalid prefix astride
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::utf8_prefix(c.bytes, c.max), c.prefix) << c.bytes << " within " << c.max;
  }
}

}  // namespace
