// ASCII case folding folds 'A' to 'Z' and nothing else: the letters next to them, digits and the bytes of
// UTF-8 sequences compare as they are.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Ascii, EqualIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"time", "TIME", true},
      {"Time", "tImE", true},
      {"", "", true},
      {"time", "times", false},
      {"time", "tim", false},
      {"@", "`", false},   // the bytes before 'A' and 'a'
      {"[", "{", false},   // and after 'Z' and 'z'
      {"1", "1", true},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é in UTF-8: not ASCII, not folded
      {"NCEP GFS", "ncep gfs", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(common::equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(Ascii, Lowercase) {
  EXPECT_EQ(common::ascii_lowercase("XTime_Valid@[Z]"), "xtime_valid@[z]");
  EXPECT_EQ(common::ascii_lowercase("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  static_assert(common::ascii_lower('Q') == 'q' && common::ascii_lower('q') == 'q');
}

}  // namespace
