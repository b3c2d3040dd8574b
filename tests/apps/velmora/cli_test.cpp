// velmora as a process: identification line, request parse messages, dispatch and the output contract.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_marker.h"
#include "tests/apps/velmora/velmora_process.h"

namespace {

using velmora_test::error_line;
using velmora_test::run_velmora;
using velmora_test::ScratchDir;

// Starts the velmora program as a separate process and compares its output, error line and exit
// status with exact expected text. A run that answers leaves its text on stdout, nothing on stderr
// and status 0; a refused run leaves stdout empty, one error line and status 1. The argument tests
// expect the line built here. One test body is fed by three tables that follow a request inwards,
// from broken JSON, through values of the wrong shape, to unknown actions and input that is not
// UTF-8. The remaining tests prepare scratch files and check accepted requests, paths with awkward
// characters and the limit on input size.
const std::string kAbiLine =
    std::string("tovra-velmora-v1 stdin-json actions=static,frame,metadata,verify,verify-statics,install "
                "plim-vizar/1 ") +
    TOVRA_BUILD_MARKER + "\n";

TEST(Identification, MarkerIsTheRevisionOfTheBuild) {
  const std::string marker = TOVRA_BUILD_MARKER;
  const std::string prefix = "TOVRA_BRIDGE_SOURCE_REV=";
  // The prefix is 24 characters, so a length of 64 leaves exactly 40 for the revision. Both checks
  // are fatal, because the loop below cuts the string at the prefix length and would mean nothing
  // for a marker of another form.
  ASSERT_EQ(marker.size(), 64u);
  ASSERT_EQ(marker.substr(0, prefix.size()), prefix);
  // Only lowercase hexadecimal passes: A to F fail. The cast is needed because isdigit is
  // undefined for a negative char.
  for (char c : marker.substr(prefix.size())) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << marker;
  }
}

// The argument vector is given whole, including the element that normally holds the program's
// name, so a case can put a flag there too.
struct ArgvCase {
  std::vector<std::string> argv;
  bool identifies;
};

class IdentificationTable : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(IdentificationTable, ExactArgumentsOnlyAndStdinUnread) {
  // The bad input doubles as a probe. A run that does read it takes the n as the start of null and
  // stops at the o, giving the column 2 error expected below; a run that identifies must show no
  // trace of it.
  ScratchDir dir;
  // The request on stdin is invalid: an identification run never reads it.
  const auto o = run_velmora("not json", dir.path(), GetParam().argv);
  if (GetParam().identifies) {
    EXPECT_EQ(o.out, kAbiLine);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  } else {
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, error_line("expected ident at line 1 column 2"));
    EXPECT_EQ(o.status, 1);
  }
}

// A run identifies when one of its arguments equals --abi or --help in full, whatever its position
// and whatever stands beside it. The refused rows each differ slightly from a flag: a trailing =
// or digit, one dash, capitals, a leading space. Their runs fall through to reading the request.
INSTANTIATE_TEST_SUITE_P(
    Argv, IdentificationTable,
    ::testing::Values(ArgvCase{{"velmora", "--abi"}, true}, ArgvCase{{"velmora", "other", "--help"}, true},
                      ArgvCase{{"velmora", "--help", "--abi"}, true},
                      ArgvCase{{"--abi"}, true},  // the program's own name counts
                      ArgvCase{{"velmora", "--abi="}, false}, ArgvCase{{"velmora", "-abi"}, false},
                      ArgvCase{{"velmora", "--ABI"}, false}, ArgvCase{{"velmora", "--help2"}, false},
                      ArgvCase{{"velmora", " --help"}, false}, ArgvCase{{"velmora"}, false}));

// Without the flag the same empty input is an error, the first row of the syntax table, so success
// here shows that the flag is acted on before the request is needed.
TEST(Identification, EmptyStdinStillIdentifies) {
  ScratchDir dir;
  const auto o = run_velmora("", dir.path(), {"velmora", "--abi"});
  EXPECT_EQ(o.out, kAbiLine);
  EXPECT_EQ(o.status, 0);
}

// The message is the bare text; the test body passes it through error_line to get the full line
// that stderr must hold.
struct MessageCase {
  std::string input;
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// MessageCase. Without it a failing case would be shown as raw bytes instead of its request.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.input; }

class RequestMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(RequestMessages, ErrorLineAndStatus) {
  ScratchDir dir;
  const auto o = run_velmora(GetParam().input, dir.path());
  EXPECT_EQ(o.err, error_line(GetParam().message));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

// Nine values, which with the action in front make the ten elements of the array form; the "p" is
// the path. The text is 35 characters long, and columns in the tables depend on it: after the 10
// characters of ["verify", it ends at column 45, the next comma is 46 and the surplus 1 is
// reported at 47.
const std::string kTen = R"("","","","",null,"p",null,null,null)";

INSTANTIATE_TEST_SUITE_P(
    Syntax, RequestMessages,
    ::testing::Values(
        MessageCase{"", "EOF while parsing a value at line 1 column 0"},
        MessageCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        MessageCase{R"({"action":)", "EOF while parsing a value at line 1 column 10"},
        MessageCase{R"({"action":"static")", "EOF while parsing an object at line 1 column 18"},
        MessageCase{R"(["static")", "EOF while parsing a list at line 1 column 9"},
        MessageCase{R"({"action":"stat)", "EOF while parsing a string at line 1 column 15"},
        MessageCase{R"({"action":})", "expected value at line 1 column 11"},
        MessageCase{R"({"action" "x"})", "expected `:` at line 1 column 11"},
        MessageCase{R"(["static" 1])", "expected `,` or `]` at line 1 column 11"},
        MessageCase{R"({"action":"x" "y"})", "expected `,` or `}` at line 1 column 15"},
        MessageCase{R"({"action":"x","extra":nul})", "expected ident at line 1 column 26"},
        MessageCase{R"({"action":"x\q"})", "invalid escape at line 1 column 14"},
        MessageCase{R"({"action":"\u12G4"})", "invalid escape at line 1 column 17"},
        MessageCase{R"({"action":01})", "invalid number at line 1 column 12"},
        MessageCase{R"({"action":"x","extra":-})", "invalid number at line 1 column 24"},
        MessageCase{R"({"action":"x","extra":1.})", "invalid number at line 1 column 25"},
        MessageCase{R"({"truncation":1e400,"action":"x"})", "number out of range at line 1 column 19"},
        MessageCase{"{\"action\":\"a\tb\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        MessageCase{R"({1:2})", "key must be a string at line 1 column 2"},
        MessageCase{R"({"action":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 17"},
        MessageCase{R"({"action":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
        MessageCase{R"({"action":"\uD800x"})", "unexpected end of hex escape at line 1 column 18"},
        MessageCase{R"({"action":"x",})", "trailing comma at line 1 column 15"},
        MessageCase{R"(["frame",])", "trailing comma at line 1 column 10"},
        MessageCase{R"({"action":"static"} {})", "trailing characters at line 1 column 21"},
        MessageCase{"{\"action\":\"static\"}\nx", "trailing characters at line 2 column 1"},
        MessageCase{R"(["verify",)" + kTen + R"(,1])", "trailing characters at line 1 column 47"},
        MessageCase{R"(["verify",)" + kTen + R"(,])", "trailing comma at line 1 column 47"}));

// In the array form the reported length is the index of the first absent element that has no
// default. One element gives 5, since positions 1 to 4 may be left out, and six give 7, since
// position 6 may be too. A duplicate is found at its key, before its value is looked at, and a
// first value of null still counts. For truncation, -0 and 18446744073709551616, one above the
// 64-bit maximum, are treated as floating point, while -1 remains an integer and is refused for
// its value.
INSTANTIATE_TEST_SUITE_P(
    Semantic, RequestMessages,
    ::testing::Values(
        MessageCase{"{}", "missing field `action` at line 1 column 2"},
        MessageCase{"{\n  \"path\": \"p\"\n}", "missing field `action` at line 3 column 1"},
        MessageCase{R"({"action":"static","action":1})", "duplicate field `action` at line 1 column 27"},
        MessageCase{R"({"key":null,"action":"x","key" :null})", "duplicate field `key` at line 1 column 31"},
        MessageCase{"[]", "invalid length 0, expected struct Request with 10 elements at line 1 column 2"},
        MessageCase{R"(["frame"])", "invalid length 5, expected struct Request with 10 elements at line 1 column 9"},
        MessageCase{R"(["a","t","o","i","n"])",
                    "invalid length 5, expected struct Request with 10 elements at line 1 column 21"},
        MessageCase{R"(["a","t","o","i","n",null])",
                    "invalid length 7, expected struct Request with 10 elements at line 1 column 26"},
        MessageCase{R"(["a","t","o","i","n",null,"p"])",
                    "invalid length 7, expected struct Request with 10 elements at line 1 column 30"},
        MessageCase{R"(["a","t","o","i","n",null,"p",null])",
                    "invalid length 8, expected struct Request with 10 elements at line 1 column 35"},
        MessageCase{R"(["a","t","o","i","n",null,"p",null,null])",
                    "invalid length 9, expected struct Request with 10 elements at line 1 column 40"},
        MessageCase{"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
        MessageCase{R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct Request at line 1 column 6"},
        MessageCase{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        MessageCase{"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
        MessageCase{"-1.5", "invalid type: floating point `-1.5`, expected struct Request at line 1 column 4"},
        MessageCase{R"({"action":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        MessageCase{R"({"action":null})", "invalid type: null, expected a string at line 1 column 14"},
        MessageCase{R"({"action":{}})", "invalid type: map, expected a string at line 1 column 10"},
        MessageCase{R"({"action":"verify","path":[1]})",
                    "invalid type: sequence, expected path string at line 1 column 26"},
        MessageCase{R"({"action":"x","key":false})",
                    "invalid type: boolean `false`, expected a string at line 1 column 25"},
        MessageCase{R"({"action":"x","dest":7})", "invalid type: integer `7`, expected path string at line 1 column 22"},
        MessageCase{R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        MessageCase{R"(["a",1])", "invalid type: integer `1`, expected path string at line 1 column 6"},
        MessageCase{R"({"action":"x","truncation":2.0})",
                    "invalid type: floating point `2.0`, expected usize at line 1 column 30"},
        MessageCase{R"({"action":"x","truncation":-0})",
                    "invalid type: floating point `-0.0`, expected usize at line 1 column 29"},
        MessageCase{R"({"action":"x","truncation":1e2})",
                    "invalid type: floating point `100.0`, expected usize at line 1 column 30"},
        MessageCase{R"({"action":"x","truncation":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 47"},
        MessageCase{R"({"action":"x","truncation":"3"})",
                    "invalid type: string \"3\", expected usize at line 1 column 30"},
        MessageCase{R"({"action":"x","truncation":-1})",
                    "invalid value: integer `-1`, expected usize at line 1 column 29"},
        MessageCase{R"({"action":"x","truncation":-9223372036854775808})",
                    "invalid value: integer `-9223372036854775808`, expected usize at line 1 column 47"}));

// These messages carry no position, as they do not come from the JSON parser. Action names are
// compared exactly: case, spaces and the hyphen in verify-statics all matter. The accented name is
// valid UTF-8 and so gets as far as dispatch, whereas a stray byte after a complete object is
// refused for its encoding and not as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, RequestMessages,
    ::testing::Values(MessageCase{R"({"action":"Static"})", "unknown velmora action"},
                      MessageCase{R"({"action":" static"})", "unknown velmora action"},
                      MessageCase{R"({"action":"verify "})", "unknown velmora action"},
                      MessageCase{R"({"action":""})", "unknown velmora action"},
                      MessageCase{R"({"action":"INSTALL"})", "unknown velmora action"},
                      MessageCase{"{\"action\":\"v\xc3\xa9rify\"}", "unknown velmora action"},
                      MessageCase{R"(["verify_statics",)" + kTen + "]", "unknown velmora action"},
                      MessageCase{"{\"action\":\"verify\"}\xff", "stream did not contain valid UTF-8"},
                      MessageCase{"\xc3", "stream did not contain valid UTF-8"}));

// A known name reaches its handler: whatever that handler answers, it is not the dispatcher's refusal.
TEST(Dispatch, EveryKnownActionReachesItsHandler) {
  ScratchDir dir;
  for (const char* action : {"static", "frame", "metadata", "verify", "verify-statics", "install"}) {
    // Neither named file exists in the scratch directory, so a handler that is reached has nothing
    // to work on and fails. That is why status 1 is expected for known actions too, and why only
    // the wording tells the two refusals apart.
    const auto o = run_velmora(std::string(R"({"action":")") + action + R"(","tape":"none.nc","path":"none"})",
                               dir.path());
    EXPECT_NE(o.err, error_line("unknown velmora action")) << action;
    EXPECT_EQ(o.status, 1) << action;
  }
}

// Accepted requests: both forms, ignored members of any shape, trailing whitespace.
TEST(Dispatch, AcceptedRequestFormsAnswerOnStdout) {
  ScratchDir dir;
  velmora_test::spit(dir / "p", "payload");
  const std::string key = velmora_test::sha256sum_key(dir / "p");
  // The payload is 7 bytes long. All the inputs below name this one file, so they share a single
  // expected answer.
  const std::string expected = R"({"bytes":7,"key":")" + key + "\"}\n";
  std::string deep;
  // Each round opens an array and an object, so the null sits 4000 containers deep. The closing
  // loop must run the same number of times, with the brace before the bracket, for the value to be
  // valid.
  for (int i = 0; i < 2000; ++i) deep += "[{\"k\":";
  deep += "null";
  for (int i = 0; i < 2000; ++i) deep += "}]";
  const std::vector<std::string> inputs = {
      R"({"action":"verify","path":"p"})" "\n\n \t\r\n",
      R"(["verify",)" + kTen + "]",
      R"( [ "verify" , "t" , "o" , "i" , "n" , null , "p" , null , null , null ] )",
      R"({"extra":[{"a":[1,-2.5e3,true,false,null,{}]},"\uDC00"],"action":"verify","path":"p"})",
      R"({"act\u0069on":"verify","path":"\u0070","truncation":18446744073709551615})",
      R"({"action":"verify","path":"p","deep":)" + deep + "}",
  };
  for (const auto& in : inputs) {
    const auto o = run_velmora(in, dir.path());
    // The label is cut to 120 characters because the nested input is over 16000 long.
    EXPECT_EQ(o.out, expected) << in.substr(0, 120);
    EXPECT_EQ(o.err, "") << in.substr(0, 120);
    EXPECT_EQ(o.status, 0) << in.substr(0, 120);
  }
}

TEST(Dispatch, NulInARequestPathIsRefused) {
  ScratchDir dir;
  // The file has to exist: were the name cut at its NUL, verify would find it and succeed, and the
  // mistake would show.
  velmora_test::spit(dir / "p", "payload");
  // "p\u0000x" must not act on "p".
  for (const char* action : {"verify", "install", "verify-statics"}) {
    const auto o = run_velmora(std::string(R"({"action":")") + action + R"(","path":"p\u0000x","dest":"d"})",
                               dir.path());
    EXPECT_EQ(o.err, error_line("file name contained an unexpected NUL byte")) << action;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 1);
  }
  // Here the source is good and only the destination holds the NUL. Besides the message, nothing
  // may be left under the shortened name, with or without the .tmp suffix.
  const auto o = run_velmora(R"({"action":"install","path":"p","dest":"d\u0000x"})", dir.path());
  EXPECT_EQ(o.err, error_line("file name contained an unexpected NUL byte"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d.tmp"));
}

// Whatever a path holds, the error stays one line: its line-breaking characters come out escaped.
TEST(Dispatch, ErrorLineStaysOneLine) {
  ScratchDir dir;
  struct Case {
    const char* json;   // the tape path as a JSON string body
    const char* shown;  // the path as the error line shows it
  };
  // The two columns can look alike and mean different things. In the first row the JSON text \n is
  // decoded to a real newline in the path, and the error line must then show it as a backslash and
  // an n. In the last row the JSON holds two backslashes, the path holds one, and one is shown.
  const Case cases[] = {
      {"/x\\nsecond line", "/x\\nsecond line"},
      {"/x\\r\\nwindows", "/x\\r\\nwindows"},
      {"/x\\ttab", "/x\\ttab"},
      {"/x\\u001b[2Kerased", "/x\\u{1b}[2Kerased"},
      {"/x\\u007f\\u0085", "/x\\u{7f}\\u{85}"},
      {"/x\\u2028y", "/x\\u{2028}y"},
      {"/back\\\\slash", "/back\\slash"},  // not a line break: unchanged
  };
  for (const auto& c : cases) {
    const auto o = run_velmora(std::string(R"({"action":"metadata","tape":")") + c.json + "\"}", dir.path());
    // The paths do not exist, so opening the tape fails and its message repeats the path, which is
    // what brings the special characters into the error line.
    EXPECT_EQ(o.err, error_line(std::string(c.shown) +
                                ": NetCDF read error: I/O error: No such file or directory (os error 2)"))
        << c.json;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 1);
  }
}

// A runaway stream is refused before it can exhaust memory; a sparse file keeps the test cheap.
TEST(Dispatch, OversizedStdinIsRefused) {
  ScratchDir dir;
  const std::string big = (dir / "big.json").string();
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 64 shifted left by 20 is 67108864, the limit named in the message, so the file is one byte
  // over it. Extending with ftruncate fills the file with zero bytes without writing them.
  ASSERT_EQ(::ftruncate(fd, (off_t{64} << 20) + 1), 0);
  ::close(fd);
  // The big file is passed as the last argument to serve as stdin. Its zero bytes are not JSON
  // either, so the expected message also shows that the size is judged before the content is
  // parsed.
  const auto o = velmora_test::run_program(velmora_test::kVelmora, {"velmora"}, "", dir.path(), {}, big);
  EXPECT_EQ(o.err, error_line("request exceeds 67108864 bytes; prevents exhausting memory on a runaway input"));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
