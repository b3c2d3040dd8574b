/*
 * Pins 64-bit unsigned arithmetic that yields no value instead of wrapping, at the edges where a
 * result just fits or just fails.
 */
#include "common/checked.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Checked, DetectsOverflow) {
  const uint64_t max = UINT64_MAX;
  EXPECT_EQ(common::checked_add(max - 1, 1), max);
  EXPECT_FALSE(common::checked_add(max, 1));
  EXPECT_EQ(common::checked_mul(1ull << 32, (1ull << 32) - 1), (1ull << 32) * ((1ull << 32) - 1));
  EXPECT_FALSE(common::checked_mul(1ull << 32, 1ull << 32));
  EXPECT_FALSE(common::checked_sub(1, 2));
  EXPECT_EQ(common::checked_product(std::vector<uint64_t>{}), 1u);
  EXPECT_EQ(common::checked_product(std::vector<uint64_t>{3, 5, 7}), 105u);
  EXPECT_FALSE(common::checked_product(std::vector<uint64_t>{1ull << 40, 1ull << 30}));
  // Taken in order, 2^40 * 0 is 0 before 2^30 arrives, so nothing overflows.
  EXPECT_EQ(common::checked_product(std::vector<uint64_t>{1ull << 40, 0, 1ull << 30}), 0u);
}

}  // namespace
