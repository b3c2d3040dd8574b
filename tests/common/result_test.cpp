/*
 * Small digit parsers chained through the early-return macros check that a failing step's error
 * reaches the outermost caller unchanged, even where the value types differ.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using common::Result;

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return common::err(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  ASSIGN_OR_RETURN(int x, parse_digit(a));
  ASSIGN_OR_RETURN(int y, parse_digit(b));
  return x + y;
}

Result<void, std::string> check_even(char a) {
  ASSIGN_OR_RETURN(int x, parse_digit(a));
  if (x % 2) return common::err(std::string("odd"));
  return {};
}

Result<void, std::string> check_both(char a, char b) {
  RETURN_IF_ERROR(check_even(a));
  RETURN_IF_ERROR(check_even(b));
  return {};
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  auto r = sum_two('3', 'x');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a digit: x");
  EXPECT_TRUE(check_both('2', '4').ok());
  EXPECT_EQ(check_both('2', '3').error(), "odd");
  // Both arguments would fail here, 'q' as no digit and '3' as odd; getting the message for 'q'
  // shows the first failure wins.
  EXPECT_EQ(check_both('q', '3').error(), "not a digit: q");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  // The result must be an rvalue here, since a unique_ptr can be moved out but not copied.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
