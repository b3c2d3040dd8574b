/*
 * Checks the two text forms of a floating-point number, plain message text and debug text, and the
 * quoting of strings for debug output. Tables pin exact texts at the values where the two forms
 * part, and a random sweep then reads both texts back with strtod and requires the very same
 * double. The comparisons are on whole strings, so a changed digit, a lost minus sign or a missing
 * .0 fails.
 */
#include "grib/float_format.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace grib {
namespace {

struct FloatCase {
  double value;
  const char* message;
  const char* debug;
};

// The debug form turns to an exponent below 1e-4 and from 1e16 on, so the rows sit on both sides
// of each limit: 1e-4 gives 0.0001 but 9.99e-5 keeps its exponent. The message form fills with
// zeros instead, as in 16331239353195370 for 1.633123935319537e16.
const FloatCase kCases[] = {
    {0.0, "0", "0.0"},
    {-0.0, "-0", "-0.0"},
    {25.0, "25", "25.0"},
    {-95.5, "-95.5", "-95.5"},
    {90.0, "90", "90.0"},
    {-45.5, "-45.5", "-45.5"},
    {0.002, "0.002", "0.002"},
    {0.1, "0.1", "0.1"},
    {1e-4, "0.0001", "0.0001"},
    {9.99e-5, "0.0000999", "9.99e-5"},
    {1e-5, "0.00001", "1e-5"},
    {-1.25e-7, "-0.000000125", "-1.25e-7"},
    {123456.789, "123456.789", "123456.789"},
    {6367470.0, "6367470", "6367470.0"},
    {11881860.777835298, "11881860.777835298", "11881860.777835298"},
    {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
    {1e16, "10000000000000000", "1e16"},
    {1.5e16, "15000000000000000", "1.5e16"},
    {-2.5e20, "-250000000000000000000", "-2.5e20"},
    {1.633123935319537e16, "16331239353195370", "1.633123935319537e16"},
    {2.220446049250313e-16, "0.0000000000000002220446049250313", "2.220446049250313e-16"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    {std::numeric_limits<double>::infinity(), "inf", "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
};

TEST(FloatFormat, MessageAndDebugFormsOfTable) {
  for (const auto& c : kCases) {
    EXPECT_EQ(format_message_float(c.value), c.message) << c.debug;
    EXPECT_EQ(format_debug_float(c.value), c.debug) << c.message;
  }
}

// Widened to double first, 0.1f would print as 0.10000000149011612; the expected 0.1 needs the
// digits to be chosen at float precision.
TEST(FloatFormat, SinglePrecisionUsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {0.1f, "0.1", "0.1"},
      {6371.229f, "6371.229", "6371.229"},
      {3.0f, "3", "3.0"},
      {1e-5f, "0.00001", "1e-5"},
      {1e-4f, "0.0001", "0.0001"},
      {1e16f, "10000000000000000", "1e16"},
      {9.9999e15f, "9999900000000000", "9999900000000000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message_float(c.value), c.message);
    EXPECT_EQ(format_debug_float(c.value), c.debug);
  }
}

// Both forms are exact: reading either text back gives the same double, for values across the range.
TEST(FloatFormat, BothFormsReadBackToTheSameValue) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<uint64_t> bits;
  int checked = 0;
  while (checked < 5000) {
    // Random bit patterns spread the values over signs and exponents, where a uniform range of
    // reals would give almost only large magnitudes.
    uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    // Keep the plain text to a sane length; the forms themselves have no limit.
    if (std::fabs(v) > 1e60 || (v != 0 && std::fabs(v) < 1e-60)) continue;
    // Counted after the filters, so 5000 values are really compared.
    ++checked;
    const std::string m = format_message_float(v);
    const std::string d = format_debug_float(v);
    ASSERT_EQ(std::strtod(m.c_str(), nullptr), v) << m;
    ASSERT_EQ(std::strtod(d.c_str(), nullptr), v) << d;
    EXPECT_EQ(m.find('e'), std::string::npos) << m;
    const bool exp_expected = std::fabs(v) < 1e-4 || std::fabs(v) >= 1e16;
    EXPECT_EQ(d.find('e') != std::string::npos, exp_expected) << d;
    if (!exp_expected) {
      EXPECT_NE(d.find('.'), std::string::npos) << d;
    }
    EXPECT_EQ(d.find('+'), std::string::npos) << d;
  }
}

// Control characters without a short escape become their code point in unpadded hex, so the bytes
// c2 85 give 85. Printable UTF-8 and apostrophes pass through, and a byte that is not valid UTF-8
// takes the x form.
TEST(DebugQuoted, EscapesTable) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"No valid GRIB1 messages found in input", "\"No valid GRIB1 messages found in input\""},
      {"Missing GRIB1 end marker '7777' at offset 3", "\"Missing GRIB1 end marker '7777' at offset 3\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"sep\xe2\x80\xa8", "\"sep\\u{2028}\""},
      {"bad\xff", "\"bad\\x{ff}\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace grib
