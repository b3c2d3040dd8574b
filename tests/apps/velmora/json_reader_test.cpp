// The generic reader: value classes, text decoding, nesting and the messages with their positions.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/velmora/json_reader.h"
#include "apps/velmora/json_writer.h"
#include "apps/velmora/request.h"

namespace {

using velmora::JsonValue;
using velmora::parse_json_value;

// A failed parse is recorded without ending the test, and a null value comes back. Callers
// therefore assert on the kind or pointer before they dereference where a wrong value would
// otherwise crash the run.
JsonValue parse_ok(const std::string& text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error());
  return v.ok() ? std::move(v).value() : JsonValue();
}

// Integers keep their exact value as long as they fit 64 bits, unsigned or signed. One step past
// either end, 18446744073709551616 or -9223372036854775809, the number becomes a double, as does a
// number written with a point or an exponent, even an integral one like "3.0" or "1e2".
TEST(ReadValue, NumberClasses) {
  EXPECT_EQ(parse_ok("18446744073709551615").as_u64(), std::optional<uint64_t>(18446744073709551615u));
  EXPECT_EQ(parse_ok("0").as_u64(), std::optional<uint64_t>(0));
  EXPECT_EQ(parse_ok("-1").as_i64(), std::optional<int64_t>(-1));
  EXPECT_EQ(parse_ok("-9223372036854775808").as_i64(), std::optional<int64_t>(INT64_MIN));
  struct FloatCase {
    const char* text;
    double value;
  };
  // Underflow is not an error: 1e-400 reads as 0. A zero mantissa stays 0 whatever the size of its
  // exponent, while an overflow such as 1e309 is refused in the error table below.
  for (const FloatCase& c : std::vector<FloatCase>{{"18446744073709551616", 18446744073709551616.0},
                                                   {"-9223372036854775809", -9223372036854775809.0},
                                                   {"3.0", 3.0},
                                                   {"1e2", 100.0},
                                                   {"2.5E-3", 0.0025},
                                                   {"-0.5e+1", -5.0},
                                                   {"1e-400", 0.0},
                                                   {"0e99999999999", 0.0},
                                                   {"1e-99999999999", 0.0},
                                                   {"123456789012345678901234567890", 1.2345678901234568e29}}) {
    const JsonValue v = parse_ok(c.text);
    ASSERT_EQ(v.kind(), JsonValue::Kind::F64) << c.text;
    EXPECT_EQ(*v.as_f64(), c.value) << c.text;
  }
  // Negative zero is read as a double because an integer would lose the sign. The sign bit is
  // tested directly, since -0.0 compares equal to 0.0.
  const JsonValue neg_zero = parse_ok("-0");
  ASSERT_EQ(neg_zero.kind(), JsonValue::Kind::F64);
  EXPECT_TRUE(std::signbit(*neg_zero.as_f64()));
}

TEST(ReadValue, TextsAndStructure) {
  const JsonValue v = parse_ok(
      " {\"a\" : [true, false, null, \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"], \"b\":{}, \"a\":1 }\r\n");
  ASSERT_NE(v.as_object(), nullptr);
  // Both members named "a" stay in the member list, in input order, which makes three with "b".
  ASSERT_EQ(v.as_object()->size(), 3u);
  // The later of two members of one name counts.
  EXPECT_EQ(v.find("a")->as_u64(), std::optional<uint64_t>(1));
  // The array has to be reached by index, since a lookup of "a" gives the later member, the number
  // 1.
  const JsonValue& arr = (*v.as_object())[0].second;
  ASSERT_NE(arr.as_array(), nullptr);
  ASSERT_EQ(arr.as_array()->size(), 4u);
  EXPECT_EQ(*(*arr.as_array())[0].as_bool(), true);
  EXPECT_TRUE((*arr.as_array())[2].is_null());
  EXPECT_EQ(*(*arr.as_array())[3].as_string(), "x\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v.find("b")->as_object()->size(), 0u);
  EXPECT_EQ(v.find("c"), nullptr);
  // A lookup in something other than an object gives a null pointer, just as a missing name does.
  EXPECT_EQ(parse_ok("[1]").find("a"), nullptr);
}

// A document written by Python's json module reads back to the same value.
TEST(ReadValue, AgreesWithPythonJson) {
  // Prints the document twice, one text per line: first as pure ASCII with escapes, then indented
  // with raw UTF-8. The line breaks of the indented text are turned into a backslash and an "n" so
  // that it stays on one line. No string in the document may contain a newline itself, as its
  // escape would be undone together with these.
  const std::string script =
      "import json\n"
      "doc = {'grid': {'nlon': 1440, 'lon0': -180.0, 'dlat': 0.25, 'tiny': 5e-324, 'big': 1.5e300},\n"
      "       'names': ['T2', 'caf\\u00e9', '\\U0001F600', 'tab\\there', 'nul\\u0000'], 'flags': [True, False, None],\n"
      "       'neg': -42, 'deep': [[[[{'k': [1, 2.5, -3e-7]}]]]], 'max': 18446744073709551615}\n"
      "print(json.dumps(doc, ensure_ascii=True))\n"
      "print(json.dumps(doc, ensure_ascii=False, indent=2).replace('\\n', '\\\\n'))\n";
  const std::string cmd = std::string(TOVRA_PYTHON) + " -c \"$S\"";
  // The script travels in an environment variable, so its quotes and backslashes need no shell
  // quoting. It has to be set before popen, because the child copies the environment when it
  // starts.
  setenv("S", script.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is checked before the text is used, so a Python failure shows up here and not
  // as a parse error.
  ASSERT_EQ(::pclose(p), 0);
  const size_t nl = out.find('\n');
  const std::string ascii = out.substr(0, nl);
  std::string pretty = out.substr(nl + 1);
  // Drops the newline that the second print adds at its end.
  pretty.pop_back();
  // Restores the line breaks of the indented text. The loop ends because the replacement contains
  // no backslash, so each pass leaves one match fewer.
  for (size_t i; (i = pretty.find("\\n")) != std::string::npos;) pretty.replace(i, 2, "\n");
  const JsonValue a = parse_ok(ascii);
  const JsonValue b = parse_ok(pretty);
  EXPECT_EQ(a, b);
  // Our writer's text of the value is the same document for Python.
  const std::string ours = velmora::to_json(a);
  setenv("A", ascii.c_str(), 1);
  setenv("B", ours.c_str(), 1);
  // Python compares the loaded values, not the texts, so spacing, escapes and number layout may
  // differ. Equality is exit status 0, which std::system returns as 0.
  const std::string check = std::string(TOVRA_PYTHON) +
                            " -c \"import json, os, sys; sys.exit(0 if json.loads(os.environ['A']) == "
                            "json.loads(os.environ['B']) else 1)\"";
  EXPECT_EQ(std::system(check.c_str()), 0) << ours;
  // The length is given because a string built from the bare literal would stop at the NUL.
  EXPECT_EQ(*a.find("names")->as_array()->at(4).as_string(), std::string("nul\0", 4));
}

struct ErrorCase {
  // A std::string, so that long nested inputs can be built at run time.
  std::string input;
  std::string message;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter. The
// cut at 60 bytes keeps the deeply nested inputs from flooding the output.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input.substr(0, 60); }

class ReadValueErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadValueErrors, MessageAndPosition) {
  auto v = parse_json_value(GetParam().input);
  ASSERT_FALSE(v.ok()) << GetParam().input;
  EXPECT_EQ(v.error(), GetParam().message);
}

// Some errors are found later than the byte that causes them. Bad UTF-8 is reported at the
// string's closing quote, column 11 in the example. An exponent is refused at the digit where it
// grows too large: in "[1e99999999999]" that is the tenth nine, at column 13. Nesting of 127
// levels passes, and the 128th opening bracket is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadValueErrors,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2"},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"trux", "expected ident at line 1 column 4"},
        ErrorCase{"\n\n  ?", "expected value at line 3 column 3"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"{,}", "key must be a string at line 1 column 2"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"-a", "invalid number at line 1 column 2"},
        ErrorCase{"00", "invalid number at line 1 column 2"},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1.x", "invalid number at line 1 column 3"},
        ErrorCase{"1e", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1e+x", "invalid number at line 1 column 4"},
        ErrorCase{"1e309", "number out of range at line 1 column 5"},
        ErrorCase{"-1e309", "number out of range at line 1 column 6"},
        ErrorCase{"[1e99999999999]", "number out of range at line 1 column 13"},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ErrorCase{"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
        ErrorCase{"\xff", "expected value at line 1 column 1"},
        ErrorCase{"{} {}", "trailing characters at line 1 column 4"},
        ErrorCase{"1 2", "trailing characters at line 1 column 3"},
        ErrorCase{std::string(127, '[') + std::string(127, ']') + " x",
                  "trailing characters at line 1 column 256"},
        ErrorCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        ErrorCase{[] {
                    // Arrays and objects count toward one limit: 64 arrays and 63 objects make 127
                    // levels, and the last brace opens the 128th. Each object opening is five
                    // bytes, so that brace stands at column 64 + 63 * 5 + 1 = 380.
                    std::string s(64, '[');
                    for (int i = 0; i < 63; ++i) s += "{\"k\":";
                    return s + "{";
                  }(),
                  "recursion limit exceeded at line 1 column " + std::to_string(64 + 63 * 5 + 1)}));

// Members a request does not know are skipped, not parsed: the skip takes the same grammar with its own
// messages (no UTF-8, surrogate or range checks, no nesting limit, and the skip's wording at a trailing
// comma and at the end of input), each at the position the parse would report.
TEST(SkippedValue, MessagesAndPositions) {
  struct Case {
    std::string value;
    std::string followed;  // the message with more members after the value, empty when it is accepted
    std::string at_end;    // the message when the input ends after the value
  };
  // The value starts at column 7, after the six bytes that open the request, so "[1 2]" fails at
  // column 10 here and at column 4 when parsed alone. An unfinished value can swallow what follows
  // it. The open string "abc takes the comma and ends at the quote that should open "action",
  // which leaves the "a" at column 13 unexpected. The open object {"a":1 takes the action member
  // and the closing brace as its own, so the outer object runs out of input at column 31.
  const std::vector<Case> cases = {
      {"", "expected value at line 1 column 7", "EOF while parsing a value at line 1 column 6"},
      {"-", "invalid number at line 1 column 8", "invalid number at line 1 column 7"},
      {"-x", "invalid number at line 1 column 8", "invalid number at line 1 column 8"},
      {"1.", "invalid number at line 1 column 9", "invalid number at line 1 column 8"},
      {"1.x", "invalid number at line 1 column 9", "invalid number at line 1 column 9"},
      {"1e", "invalid number at line 1 column 9", "invalid number at line 1 column 8"},
      {"1e+", "invalid number at line 1 column 10", "invalid number at line 1 column 9"},
      {"1ex", "invalid number at line 1 column 9", "invalid number at line 1 column 9"},
      {"00", "invalid number at line 1 column 8", "invalid number at line 1 column 8"},
      {"1e99999999999", "", "EOF while parsing an object at line 1 column 19"},
      {"1e309", "", "EOF while parsing an object at line 1 column 11"},
      {"\"\\ud800\"", "", "EOF while parsing an object at line 1 column 14"},
      {"\"\\udc00\"", "", "EOF while parsing an object at line 1 column 14"},
      {"\"\xc3(\"", "", "EOF while parsing an object at line 1 column 10"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 13", "invalid escape at line 1 column 13"},
      {"\"\\q\"", "invalid escape at line 1 column 9", "invalid escape at line 1 column 9"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"\"abc", "expected `,` or `}` at line 1 column 13", "EOF while parsing a string at line 1 column 10"},
      {"[1,]", "expected value at line 1 column 10", "expected value at line 1 column 10"},
      {"[1,", "expected value at line 1 column 10", "EOF while parsing a value at line 1 column 9"},
      {"[,1]", "expected value at line 1 column 8", "expected value at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 10", "expected `,` or `]` at line 1 column 10"},
      {"[", "expected value at line 1 column 8", "EOF while parsing a list at line 1 column 7"},
      {"{\"a\":1,}", "key must be a string at line 1 column 14", "key must be a string at line 1 column 14"},
      {"{\"a\":1,", "key must be a string at line 1 column 14", "EOF while parsing an object at line 1 column 13"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 31", "EOF while parsing an object at line 1 column 12"},
      {"{\"a\"", "expected `:` at line 1 column 11", "EOF while parsing an object at line 1 column 10"},
      {"{\"a\" 1}", "expected `:` at line 1 column 12", "expected `:` at line 1 column 12"},
      {"{1:2}", "key must be a string at line 1 column 8", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 8", "key must be a string at line 1 column 8"},
      {"{\"a\":}", "expected value at line 1 column 12", "expected value at line 1 column 12"},
      {"tru", "expected ident at line 1 column 10", "EOF while parsing a value at line 1 column 9"},
      {"trux", "expected ident at line 1 column 10", "expected ident at line 1 column 10"},
      {"?", "expected value at line 1 column 7", "expected value at line 1 column 7"},
      {"[[[[[[[]]]]]] ", "expected `,` or `]` at line 1 column 30", "EOF while parsing a list at line 1 column 20"},
      {std::string(200, '['), "expected value at line 1 column 207", "EOF while parsing a list at line 1 column 206"},
      {"{\"a\":[1,{\"b\":\"\\u0041\"}]}x", "expected `,` or `}` at line 1 column 31", "expected `,` or `}` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    // The member after the value shows that the skip stops exactly at the value's end; if it took
    // a byte too few or too many, the action would not parse.
    auto followed = velmora::parse_request("{\"zz\":" + c.value + ",\"action\":\"verify\"}");
    // Success is turned into an empty string so that accepted and refused values share one
    // comparison.
    EXPECT_EQ(followed.ok() ? std::string() : followed.error(), c.followed) << c.value;
    // The outer brace is left open, so even a value that is skipped without complaint must end in
    // an error, and the table needs no success case here.
    auto at_end = velmora::parse_request("{\"zz\":" + c.value);
    ASSERT_FALSE(at_end.ok()) << c.value;
    EXPECT_EQ(at_end.error(), c.at_end) << c.value;
  }
}

}  // namespace
