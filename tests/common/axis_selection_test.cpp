// The one resolution of a selection against dimension lengths: what each axis selects, the result shape
// and element count, and the first fault, with whether the count had overflowed before it.
#include "common/axis_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using common::AxisSelection;
using common::SelectionFault;
using S = AxisSelection;
using Kind = SelectionFault::Kind;

TEST(ResolveAxes, ResolvesEachAxisAndTheShape) {
  const std::vector<uint64_t> lengths = {10, 20, 7, 5};
  auto r = common::resolve_axes({S::Index(3), S::Slice(1, 100, 3), S::All(), S::Slice(5, 9)}, lengths);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->axes.size(), 4u);
  EXPECT_FALSE(r->axes[0].is_slice);
  EXPECT_EQ(r->axes[0].start, 3u);
  EXPECT_EQ(r->axes[0].end, 4u);
  EXPECT_EQ(r->axes[0].count, 1u);
  EXPECT_EQ(r->axes[1].end, 20u);  // the stop clamped to the length
  EXPECT_EQ(r->axes[1].count, 7u);  // 1, 4, ..., 19
  EXPECT_FALSE(r->axes[1].full(20));
  EXPECT_TRUE(r->axes[2].full(7));
  EXPECT_EQ(r->axes[3].count, 0u);  // a start at the length selects nothing
  EXPECT_EQ(r->shape, (std::vector<uint64_t>{7, 7, 0}));
  EXPECT_EQ(r->element_count, std::optional<uint64_t>(0));
  auto scalar = common::resolve_axes({}, std::vector<uint64_t>{});
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar->element_count, std::optional<uint64_t>(1));
}

TEST(ResolveAxes, FaultsNameTheirAxisAndValues) {
  struct Case {
    common::Selection selection;
    std::vector<uint64_t> lengths;
    Kind kind;
    size_t axis;
    uint64_t position;
    uint64_t length;
    bool overflowed_before;
  };
  constexpr uint64_t kBig = uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {{S::All()}, {4, 5}, Kind::RankMismatch, 0, 1, 2, false},
      {{S::All(), S::Slice(0, 3, 0)}, {4, 5}, Kind::ZeroStep, 1, 0, 5, false},
      {{S::Slice(6, 9), S::All()}, {5, 5}, Kind::StartOutOfBounds, 0, 6, 5, false},
      {{S::All(), S::Index(5)}, {5, 5}, Kind::IndexOutOfBounds, 1, 5, 5, false},
      // The count overflows at the second axis, before the third's fault.
      {{S::All(), S::All(), S::Index(9)}, {kBig, kBig, 3}, Kind::IndexOutOfBounds, 2, 9, 3, true},
      {{S::All(), S::Index(9), S::All()}, {kBig, 3, kBig}, Kind::IndexOutOfBounds, 1, 9, 3, false},
  };
  for (const Case& c : cases) {
    auto r = common::resolve_axes(c.selection, c.lengths);
    ASSERT_FALSE(r.ok());
    const SelectionFault& f = r.error();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.axis, c.axis);
    EXPECT_EQ(f.position, c.position);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.count_overflowed_before, c.overflowed_before);
  }
}

TEST(ResolveAxes, AnOverflowingCountIsNoneWhateverFollows) {
  constexpr uint64_t kBig = uint64_t{1} << 32;
  // Counted in axis order: the zero of the last axis comes after the overflow.
  auto r = common::resolve_axes({S::All(), S::All(), S::All()}, std::vector<uint64_t>{kBig, kBig, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->element_count, std::nullopt);
  EXPECT_EQ(r->shape, (std::vector<uint64_t>{kBig, kBig, 0}));
  auto fits = common::resolve_axes({S::All(), S::All()}, std::vector<uint64_t>{kBig, kBig - 1});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->element_count, std::optional<uint64_t>(kBig * (kBig - 1)));
}

}  // namespace
