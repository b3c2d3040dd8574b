/*
 * Pins the exact text that several helpers produce for strings and floating-point numbers: JSON
 * escapes in two styles, a quoted debug form, a single-line form, and the shortest digits that
 * still identify a value. Each test is mostly a table of input and expected text, so a change of
 * wording or notation shows up as one failing row.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/debug_quote.h"
#include "common/shortest_float.h"

namespace {

TEST(JsonText, ControlFormsTable) {
  struct Case {
    // A std::string and not a C string, because one row holds a NUL and gives its length
    // explicitly.
    std::string in;
    const char* short_forms;
    const char* unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\", "q\\\"b\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\u0008\\u0009\\u000a\\u000c\\u000d"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f", "\\u0000\\u0001\\u001f"},
      {"caf\xC3\xA9\x7f", "caf\xC3\xA9\x7f", "caf\xC3\xA9\x7f"},
      {"\xFF", "\xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    // Starting from "<" shows that the function appends and keeps what the string already held.
    std::string a = "<", b = "<";
    common::append_json_escaped(a, c.in, common::JsonControls::kShortForms);
    common::append_json_escaped(b, c.in, common::JsonControls::kUnicode);
    EXPECT_EQ(a, std::string("<") + c.short_forms) << c.in;
    EXPECT_EQ(b, std::string("<") + c.unicode) << c.in;
  }
}

// Takes one UTF-16 unit, so half of a surrogate pair such as d83d is written as it is; small
// values are padded, 0xe9 to 00e9.
TEST(JsonText, UnitEscapeIsFourLowercaseDigits) {
  std::string out;
  for (uint32_t u : {0x0u, 0xe9u, 0xd83du, 0xFFFFu}) common::append_json_unit_escape(out, u);
  EXPECT_EQ(out, "\\u0000\\u00e9\\ud83d\\uffff");
}

TEST(DebugQuote, InvisibleAndBidiCharactersAreEscaped) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The first literal is split before the b because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"a\xE2\x81\xA6" "b", "\"a\\u{2066}b\""},   // left-to-right isolate
      {"\xE2\x80\xAE", "\"\\u{202e}\""},          // right-to-left override
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"\xC2\xAD", "\"\\u{ad}\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},  // an encoded surrogate is not UTF-8
      {"\xC3", "\"\\x{c3}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::debug_quoted(c.in), c.out) << c.out;
}

// Unlike debug_quoted, this form adds no quotes and leaves invalid bytes raw.
TEST(SingleLine, LineBreakingCharactersAreEscapedAndNothingElse) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"/x\nsecond line: read error", "/x\\nsecond line: read error"},
      {"a\r\n\tb", "a\\r\\n\\tb"},
      {std::string("nul\0here", 8), "nul\\0here"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"nel\xC2\x85", "nel\\u{85}"},                               // C1 next line
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},  // line and paragraph separators
      // Kept as they are: backslashes and quotes (already escaped texts stay readable), printable
      // non-ASCII, and bytes that are not UTF-8.
      {"invalid type: string \"a\\\"b\"", "invalid type: string \"a\\\"b\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad \xC3 byte \x85", "bad \xC3 byte \x85"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::single_line(c.in), c.out) << c.out;
}

// One set of digits serves all four notations. The last flag adds a plus sign to exponents that
// are not negative, so 250 gives 2.5e+2 while 0.25 stays 2.5e-1 in both columns.
TEST(ShortestFloat, DigitsAndNotations) {
  struct Case {
    double v;
    const char* positional;
    const char* positional_point;
    const char* exponent;
    const char* exponent_plus;
  };
  const Case cases[] = {
      {0.0, "0", "0.0", "0e0", "0e+0"},
      {250.0, "250", "250.0", "2.5e2", "2.5e+2"},
      {0.25, "0.25", "0.25", "2.5e-1", "2.5e-1"},
      {1e-7, "0.0000001", "0.0000001", "1e-7", "1e-7"},
      {1.5e16, "15000000000000000", "15000000000000000.0", "1.5e16", "1.5e+16"},
      {123456789.125, "123456789.125", "123456789.125", "1.23456789125e8", "1.23456789125e+8"},
  };
  for (const auto& c : cases) {
    // The digits are computed once and then laid out; the flag of append_positional adds ".0" to
    // whole numbers alone.
    const auto d = common::shortest_digits(c.v);
    std::string p, pp, e, ep;
    common::append_positional(p, d, false);
    common::append_positional(pp, d, true);
    common::append_exponent(e, d, false);
    common::append_exponent(ep, d, true);
    EXPECT_EQ(p, c.positional);
    EXPECT_EQ(pp, c.positional_point);
    EXPECT_EQ(e, c.exponent);
    EXPECT_EQ(ep, c.exponent_plus);
  }
}

// The argument's type decides how many digits are needed: 0.1f is told apart from its float
// neighbours by "0.1", but widened to double the same value needs 17 digits. Negative zero keeps
// its sign.
TEST(ShortestFloat, SinglePrecisionDigitsAndSpecials) {
  EXPECT_EQ(common::shortest_positional(6371.229f), "6371.229");
  EXPECT_EQ(common::shortest_positional(0.1f), "0.1");
  EXPECT_EQ(common::shortest_positional(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(common::shortest_positional(-0.0), "-0");
  EXPECT_EQ(common::shortest_positional(std::nan("")), "NaN");
  EXPECT_EQ(common::shortest_positional(-HUGE_VAL), "-inf");
}

}  // namespace
