// The three readers that resolve a selection (the access layer's check, the classic reader and the HDF5
// dataset reader) share one resolution and word its faults each in its own messages; where the element
// count overflows before an axis that does not fit, the readers that count axis by axis report the overflow
// and the access layer, which checks every axis first, the axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/dataset/detail/selection.h"
#include "netcdf/classic/read.h"
#include "netcdf/detail/slab_plan.h"

namespace {

using common::AxisSelection;
using S = AxisSelection;

// Builds the variable the classic resolver needs from lengths alone, so no file is opened. The
// name "T" must match the one passed to validate_selection, because the expected texts quote it.
netcdf::NcVariable variable_of(const std::vector<uint64_t>& lengths) {
  netcdf::NcVariable v;
  v.name = "T";
  for (size_t i = 0; i < lengths.size(); ++i) v.dimensions.push_back({"d" + std::to_string(i), lengths[i], false});
  return v;
}

// Each selection must be refused by all three readers, and each refusal is compared as a whole
// string, so rewording a message in one reader fails here.
TEST(SelectionResolution, EachReaderWordsTheSameFault) {
  // Two axes of this length multiply to 2^64, one more than a uint64_t can hold, so a running
  // count overflows at axis 1, before axis 2 is looked at.
  constexpr uint64_t kBig = uint64_t{1} << 32;
  struct Case {
    common::Selection selection;
    std::vector<uint64_t> lengths;
    std::string access;   // validate_selection
    std::string classic;  // resolve_classic_selection
    std::string hdf5;     // resolve_selection
  };
  // The last two cases fix the order of the checks. With a third length of 3, index 9 is out of
  // range, but only the reader that checks all axes first gets that far. With a third length of 0
  // every axis fits and the true product would be zero, yet all three still report overflow, since
  // the first two lengths overflow before the zero is multiplied in.
  const std::vector<Case> cases = {
      {{S::All()}, {4, 5}, "invalid selection for T: selection has 1 dimensions but variable has 2",
       "invalid data: selection has 1 dimensions but variable 'T' has 2",
       "invalid data: slice has 1 dimensions but dataset has 2"},
      {{S::All(), S::Slice(0, 3, 0)}, {4, 5}, "invalid selection for T: axis 1 has a zero slice step",
       "invalid data: slice step cannot be 0", "invalid data: slice step cannot be 0"},
      {{S::Slice(6, 9), S::All()}, {5, 5},
       "invalid selection for T: slice start 6 is out of bounds for axis 0 with length 5",
       "invalid data: slice start 6 out of bounds for dimension 0 (size 5)",
       "slice out of bounds: dimension 0, index 6, size 5"},
      {{S::All(), S::Index(5)}, {5, 5}, "invalid selection for T: index 5 is out of bounds for axis 1 with length 5",
       "invalid data: index 5 out of bounds for dimension 1 (size 5)",
       "slice out of bounds: dimension 1, index 5, size 5"},
      {{S::All(), S::All(), S::Index(9)}, {kBig, kBig, 3},
       "invalid selection for T: index 9 is out of bounds for axis 2 with length 3",
       "invalid data: classic slice result element count exceeds platform usize",
       "invalid data: slice result element count exceeds platform usize capacity"},
      {{S::All(), S::All(), S::All()}, {kBig, kBig, 0},
       "array shape for T overflows its element count: [4294967296, 4294967296, 0]",
       "invalid data: classic slice result element count exceeds platform usize",
       "invalid data: slice result element count exceeds platform usize capacity"},
  };
  for (const Case& c : cases) {
    auto access = netcdf::detail::validate_selection("T", c.lengths, c.selection);
    // An ASSERT, since error() is read on the next line and has meaning only for a failed result.
    ASSERT_FALSE(access.ok());
    EXPECT_EQ(access.error().message(), c.access);
    auto classic = netcdf::classic::resolve_classic_selection(variable_of(c.lengths), c.selection, 0);
    ASSERT_FALSE(classic.ok());
    EXPECT_EQ(classic.error().message(), c.classic);
    // This resolver is given no name, which is why its texts speak of a dataset and never mention
    // T.
    auto h5 = hdf5::detail::resolve_selection(c.selection, c.lengths);
    ASSERT_FALSE(h5.ok());
    EXPECT_EQ(h5.error().message(), c.hdf5);
  }
}

// Index(2) picks one position and drops its axis from the result. Slice(1, 99, 4) on length 10
// stops at the axis end and picks 1, 5 and 9; Slice(0, 8) takes all 8. That gives shape {3, 8} and
// 24 elements.
TEST(SelectionResolution, EachReaderCountsTheSameSelection) {
  const std::vector<uint64_t> lengths = {3, 10, 8};
  const common::Selection sel = {S::Index(2), S::Slice(1, 99, 4), S::Slice(0, 8)};
  auto access = netcdf::detail::validate_selection("T", lengths, sel);
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(*access, 3u * 8u);
  auto classic = netcdf::classic::resolve_classic_selection(variable_of(lengths), sel, 0);
  ASSERT_TRUE(classic.ok());
  EXPECT_EQ(classic->shape, (std::vector<uint64_t>{3, 8}));
  // An axis counts as full by what it covers, not by how it was written: Slice(0, 8) on length 8
  // qualifies without being All().
  EXPECT_TRUE(classic->axes[2].full);
  EXPECT_FALSE(classic->axes[1].full);
  auto h5 = hdf5::detail::resolve_selection(sel, lengths);
  ASSERT_TRUE(h5.ok());
  EXPECT_EQ(h5->result_shape, classic->shape);
  EXPECT_EQ(h5->element_count, *access);
  // The requested stop of 99 is stored cut to the axis length.
  EXPECT_EQ(h5->axes[1].end, 10u);
}

}  // namespace
