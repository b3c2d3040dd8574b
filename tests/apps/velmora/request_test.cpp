// parse_request: the values of both forms, defaults, nulls and ignored members.
#include <string>

#include <gtest/gtest.h>

#include "apps/velmora/request.h"

namespace {

using velmora::parse_request;
using velmora::Request;

// A refused text is recorded as a non-fatal failure and yields a default Request, so the caller's
// comparisons still run. error() is read only when the result is not ok.
Request parse_request_ok(const std::string& text) {
  auto r = parse_request(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : Request{};
}

// Compares field by field so that a failure names the member that differs; a member added to
// Request goes unchecked until it gets a line here.
void expect_same(const Request& a, const Request& b) {
  EXPECT_EQ(a.action, b.action);
  EXPECT_EQ(a.tape, b.tape);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.init, b.init);
  EXPECT_EQ(a.previous, b.previous);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.dest, b.dest);
  EXPECT_EQ(a.truncation, b.truncation);
}

TEST(ParseRequest, ObjectAndArrayFormsGiveTheSameRecord) {
  Request want;
  want.action = "frame";
  want.tape = "wrf/out d01.nc";
  want.out = "../globe";
  want.id = "run\"1\"\xc3\xa9";
  want.init = "2026-12-16T00:00:00Z";
  want.previous = "prev.nc";
  want.path = "";
  want.key = "sha256:ab";
  want.dest = "~/x";
  // This is 2^64 - 1; a parser that went through a double would round it to 2^64.
  want.truncation = 18446744073709551615u;
  // The members stand in the reverse of the array form's order, so only their names can place
  // them.
  const Request obj = parse_request_ok(
      R"({"truncation":18446744073709551615,"dest":"~/x","key":"sha256:ab","path":"","previous":"prev.nc",)"
      R"("init":"2026-12-16T00:00:00Z","id":"run\"1\"\u00e9","out":"../globe","tape":"wrf/out d01.nc",)"
      R"("action":"frame"})");
  expect_same(obj, want);
  const Request arr = parse_request_ok(
      R"(["frame","wrf/out d01.nc","../globe","run\"1\"\u00e9","2026-12-16T00:00:00Z","prev.nc","",)"
      R"("sha256:ab","~/x",18446744073709551615])");
  expect_same(arr, want);
}

TEST(ParseRequest, AbsentAndNullFieldsTakeTheirDefaults) {
  Request want;
  want.action = "verify";
  expect_same(parse_request_ok(R"({"action":"verify"})"), want);
  expect_same(parse_request_ok(R"({"action":"verify","previous":null,"key":null,"dest":null,"truncation":null})"), want);
  // By position, the nulls fall on previous, key, dest and truncation, the same four as in the
  // object above.
  expect_same(parse_request_ok(R"(["verify","","","","",null,"",null,null,null])"), want);
}

TEST(ParseRequest, UnknownMembersAreSkippedWhateverTheirShape) {
  Request want;
  want.action = "install";
  want.path = "p";
  want.dest = "d";
  expect_same(parse_request_ok("{\"zz\":{\"a\":[1,{\"b\":[]}],\"c\":\"\\uDC00\"},\"action\":\"install\",\"Path\":5,"
                       "\"path\":\"p\",\"dest\":\"d\",\"dest \":true,\"\":null}"),
              want);
}

TEST(ParseRequest, PathsKeepTheirTextExactly) {
  // No normalisation: dots, doubled slashes and a NUL escape all stay as written, to be judged later.
  const Request r = parse_request_ok(R"({"action":"verify","path":"./a//b/../c\u0000d"})");
  // The length is given because a plain literal would end at the NUL: 11 characters of path, the
  // NUL and the d make 13.
  EXPECT_EQ(r.path, std::string("./a//b/../c\0d", 13));
}

}  // namespace
