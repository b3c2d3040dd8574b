// The compact writer: float layout, string escapes and member order.

// g++ 12 reports the moved-from vectors inside the nested JsonValue initialiser lists as maybe
// uninitialised; they are not (the test runs clean under the sanitizers).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/velmora/json_writer.h"

namespace {

using velmora::format_json_f64;
using velmora::JsonObject;
using velmora::JsonValue;
using velmora::to_json;

// The edges of the plain layout are covered from both sides: 0.00001 is plain and 9.999e-6 is not,
// 9.5e15 is plain and 1e16 is not. Integral values in the plain layout get ".0", which makes them
// read back as doubles and not as integers. A positive exponent carries a plus sign.
TEST(FormatF64, LayoutOfTheExponentRule) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {2.0, "2.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.00001, "0.00001"}, {1e-7, "1e-7"},
           {0.000012345, "0.000012345"}, {9.999e-6, "9.999e-6"}, {1.5e16, "1.5e+16"}, {1e16, "1e+16"},
           {1e15, "1000000000000000.0"}, {9.5e15, "9500000000000000.0"}, {123456.789, "123456.789"},
           {0.1, "0.1"}, {-3.25, "-3.25"}, {0.25, "0.25"}, {-180.0, "-180.0"}, {1e100, "1e+100"},
           {5e-324, "5e-324"}, {DBL_MAX, "1.7976931348623157e+308"}, {-2.2250738585072014e-308,
           "-2.2250738585072014e-308"}, {1.8446744073709552e19, "1.8446744073709552e+19"}}) {
    EXPECT_EQ(format_json_f64(c.v), c.text) << c.text;
  }
  // JSON has no notation for infinities or NaN, so null takes their place, both from the formatter
  // and from the writer.
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(format_json_f64(v), "null");
    EXPECT_EQ(to_json(JsonValue(v)), "null");
  }
}

// Digits and decimal exponent of a text in either layout, to compare with another shortest printer.
struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros ("0" for zero)
  // For 123.0 this is 2, for 0.1 it is -1. It stays 0 for zero, which has no first significant
  // digit.
  int exponent = 0;    // of the first digit
};

// Joins the digits on both sides of the point and derives the exponent from where the first
// nonzero one stands. "0.000012345" gives "0000012345" with the first at index 5, so 1 - 1 - 5 =
// -5; Python's "1.2345e-05" gives 0 + -5, the same.
Decimal decompose(const std::string& text) {
  Decimal d;
  std::string s = text;
  // The sign goes first, since the length of the integer part enters the exponent and must count
  // digits alone.
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.erase(0, 1);
  }
  int exp_part = 0;
  // The exponent is cut off before the digits are searched, or its own digits would join the
  // mantissa. atoi accepts both "+16" and "-05".
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp_part = std::atoi(s.c_str() + e + 1);
    s.erase(e);
  }
  const auto dot = s.find('.');
  std::string int_part = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  std::string all = int_part + frac;
  const size_t first = all.find_first_not_of('0');
  // The sign was stored above, so -0.0 and 0.0 still differ here.
  if (first == std::string::npos) {
    d.digits = "0";
    return d;
  }
  d.exponent = static_cast<int>(int_part.size()) - 1 - static_cast<int>(first) + exp_part;
  all = all.substr(first);
  while (all.size() > 1 && all.back() == '0') all.pop_back();
  d.digits = all;
  return d;
}

// For random doubles and the boundary values: the text reads back to the same bits, has Python's
// shortest digits, and is laid out by the exponent rule.
TEST(FormatF64, RoundTripShortestAndLaidOutByRule) {
  // The fixed values include both sides of the layout's edges, 1e-5 and 1e16, as well as the
  // smallest subnormal and the largest finite double.
  std::vector<double> values = {DBL_MIN, DBL_MAX, DBL_TRUE_MIN, -DBL_MIN, 1e-5, 9.999999999999999e-6, 1e16,
                                9999999999999998.0, 1e15, 0.1, 1.0 / 3.0, 2.0 / 3.0, 123.0, 1e22, 1e23};
  // The seed is fixed and the generator's sequence is set by the standard, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261216);
  while (values.size() < 4000) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits can also form an infinity or a NaN; those print as null and could not be read
    // back.
    if (std::isfinite(v)) values.push_back(v);
    // Also values of ordinary magnitude, where the plain layout applies.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)) *
                     ((rng() & 1) ? -1 : 1));
  }
  std::ostringstream hexes;
  for (double v : values) {
    char buf[64];
    // Hexadecimal floats are exact, so Python gets the same bits without a decimal conversion that
    // could hide an error.
    std::snprintf(buf, sizeof buf, "%a\n", v);
    hexes << buf;
  }
  const std::string in_path = std::string(TOVRA_BINARY_DIR) + "/test-scratch/velmora-floats.txt";
  std::filesystem::create_directories(std::string(TOVRA_BINARY_DIR) + "/test-scratch");
  {
    FILE* f = std::fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(hexes.str().c_str(), f);
    // Closing flushes the buffer; the file must be complete before Python opens it.
    std::fclose(f);
  }
  // The newline after the import is needed because a Python for statement cannot follow a
  // semicolon.
  const std::string cmd = std::string(TOVRA_PYTHON) +
                          " -c \"import sys\nfor l in open(sys.argv[1]): print(repr(float.fromhex(l.strip())))\" " +
                          in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> oracle;
  char line[128];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    oracle.push_back(s);
  }
  ASSERT_EQ(::pclose(p), 0);
  // The values are matched to Python's lines by index below, so a missing line must stop the test
  // here.
  ASSERT_EQ(oracle.size(), values.size());

  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const std::string text = format_json_f64(v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    const Decimal ours = decompose(text);
    // Python's layout differs, as in 1e-05 for our 0.00001, so both texts are reduced to digits
    // and exponent before they are compared.
    const Decimal theirs = decompose(oracle[i]);
    ASSERT_EQ(ours.digits, theirs.digits) << text << " vs " << oracle[i];
    ASSERT_EQ(ours.negative, theirs.negative) << text;
    // Zero is settled by its exact text, as the layout checks below rely on a first significant
    // digit.
    if (ours.digits == "0") {
      ASSERT_EQ(text, ours.negative ? "-0.0" : "0.0");
      continue;
    }
    ASSERT_EQ(ours.exponent, theirs.exponent) << text << " vs " << oracle[i];
    // An exponent of 15 means 16 digits before the point, the longest integer part written out in
    // full.
    const bool plain = ours.exponent >= -5 && ours.exponent <= 15;
    if (plain) {
      ASSERT_EQ(text.find('e'), std::string::npos) << text;
      const auto dot = text.find('.');
      ASSERT_NE(dot, std::string::npos) << text;
      ASSERT_GT(text.size(), dot + 1) << text;
      // Integral values end in ".0"; otherwise no trailing zero after the point.
      ASSERT_TRUE(text.substr(dot) == ".0" || text.back() != '0') << text;
    } else {
      const auto e = text.find('e');
      ASSERT_NE(e, std::string::npos) << text;
      const std::string mant = text.substr(ours.negative ? 1 : 0, e - (ours.negative ? 1 : 0));
      // A single digit stands without a point, as in "1e-7"; more digits have one after the first.
      ASSERT_EQ(mant, ours.digits.size() == 1 ? ours.digits : ours.digits.substr(0, 1) + "." + ours.digits.substr(1))
          << text;
      const std::string exp = text.substr(e + 1);
      ASSERT_TRUE(exp[0] == '+' || exp[0] == '-') << text;
      // The exponent is not padded, unlike Python's two-digit form.
      ASSERT_NE(exp[1], '0') << text;
      ASSERT_EQ(std::atoi(exp.c_str()), ours.exponent) << text;
    }
  }
}

TEST(WriteString, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
           {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
           {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
           {"\x7f", "\"\x7f\""},
           {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""}}) {
    EXPECT_EQ(to_json(JsonValue(c.in)), c.out);
  }
}

TEST(WriteValue, CompactScalarsArraysAndOrderedObjects) {
  JsonValue::Members m;
  m.emplace_back("z", JsonValue(uint64_t{18446744073709551615u}));
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  m.emplace_back("a", JsonValue(int64_t{-9223372036854775807 - 1}));
  m.emplace_back("m", JsonValue(JsonValue::Array{JsonValue(), JsonValue(true), JsonValue(false), JsonValue(1.5)}));
  m.emplace_back("s", JsonValue::strings({"T2", "U10"}));
  // A streamed object keeps the order it was built in.
  EXPECT_EQ(to_json(JsonValue(std::move(m))),
            R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[null,true,false,1.5],"s":["T2","U10"]})");
}

// Names are sorted by byte value and not by alphabet: "Z" is 0x5A, "_" 0x5F, "a" 0x61, and the
// first byte of "é", 0xC3, comes last. The order of the set calls has no effect.
TEST(WriteValue, ResponseMembersInByteOrderOfNames) {
  JsonObject o;
  for (const char* name : {"valid", "model_dx_km", "lead", "key", "fields", "bytes", "acc", "\xc3\xa9", "Z", "_"}) {
    o.set(name, JsonValue(name));
  }
  // Setting a name again replaces its value, so "lead" appears once, as a number.
  o.set("lead", JsonValue(-6));
  EXPECT_EQ(to_json(o), "{\"Z\":\"Z\",\"_\":\"_\",\"acc\":\"acc\",\"bytes\":\"bytes\",\"fields\":\"fields\","
                        "\"key\":\"key\",\"lead\":-6,\"model_dx_km\":\"model_dx_km\",\"valid\":\"valid\","
                        "\"\xc3\xa9\":\"\xc3\xa9\"}");
  EXPECT_EQ(to_json(JsonObject()), "{}");
}

}  // namespace
