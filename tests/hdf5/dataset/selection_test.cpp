/*
 * Checks the arithmetic that turns a selection into places in a dataset, on plain numbers and
 * without a file. A selection is first resolved against the dimensions into axes with a start,
 * end, step and count; the overlap with a chunk and the search for a single byte run then work
 * from those resolved axes. Strides, products and sums are checked for overflow, and the label
 * passed in names the quantity in the error. The expected messages are compared whole, so a change
 * of wording fails here.
 */
#include "hdf5/dataset/detail/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::AxisSelection;
using hdf5::Hdf5Error;
using K = Hdf5Error::Kind;

// The four numbers of a resolved axis are start, end, step and count. An index becomes a range of
// one, so Index(3) is {3, 4, 1, 1}, and its axis is dropped from the result shape but not from the
// axes. The element count is the product of the counts, which is 1 for no axes.
TEST(ResolveSelection, AxesCountsAndShape) {
  struct Case {
    std::vector<AxisSelection> sel;
    std::vector<uint64_t> dims;
    std::vector<hdf5::detail::ResolvedAxis> axes;
    std::vector<uint64_t> shape;
    uint64_t count;
  };
  const std::vector<Case> cases = {
      // start equal to the dimension: count 0, result dimension 0
      {{AxisSelection::Slice(10, 20)}, {10}, {{10, 10, 1, 0}}, {0}, 0},
      // 0..10 step 3 on 10: four positions; a stop of 1000 is clamped
      {{AxisSelection::Slice(0, 10, 3)}, {10}, {{0, 10, 3, 4}}, {4}, 4},
      {{AxisSelection::Slice(2, 1000)}, {10}, {{2, 10, 1, 8}}, {8}, 8},
      {{AxisSelection::All()}, {7}, {{0, 7, 1, 7}}, {7}, 7},
      // only indexes: empty shape, one element
      {{AxisSelection::Index(3), AxisSelection::Index(0)}, {4, 1}, {{3, 4, 1, 1}, {0, 1, 1, 1}}, {}, 1},
      {{AxisSelection::Index(3), AxisSelection::All()}, {10, 20}, {{3, 4, 1, 1}, {0, 20, 1, 20}}, {20}, 20},
      {{}, {}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    auto r = hdf5::detail::resolve_selection(c.sel, c.dims);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->axes, c.axes);
    EXPECT_EQ(r->result_shape, c.shape);
    EXPECT_EQ(r->element_count, c.count);
  }
  auto r = hdf5::detail::resolve_selection({AxisSelection::Index(3), AxisSelection::Slice(1, 5, 2)}, std::vector<uint64_t>{10, 20});
  ASSERT_TRUE(r.ok());
  // Index axes keep their count of 1 here, unlike in the result shape; 1 to 5 in steps of 2 picks
  // 1 and 3.
  EXPECT_EQ(r->axis_counts(), (std::vector<uint64_t>{1, 2}));
}

// A slice may start at the dimension and be empty, but not beyond it: start 4 on size 3 is
// refused, while an index must stay below the size. The last case asks for 2^80 elements, which
// does not fit in 64 bits.
TEST(ResolveSelection, Refusals) {
  struct Case {
    std::vector<AxisSelection> sel;
    std::vector<uint64_t> dims;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{AxisSelection::All()}, {3, 4}, K::InvalidData, "invalid data: slice has 1 dimensions but dataset has 2"},
      {{AxisSelection::Slice(0, 3, 0)}, {3}, K::InvalidData, "invalid data: slice step cannot be 0"},
      {{AxisSelection::Slice(4, 5)}, {3}, K::SliceOutOfBounds, "slice out of bounds: dimension 0, index 4, size 3"},
      {{AxisSelection::All(), AxisSelection::Index(5)}, {3, 5}, K::SliceOutOfBounds,
       "slice out of bounds: dimension 1, index 5, size 5"},
      // the first failing axis decides
      {{AxisSelection::Index(9), AxisSelection::Slice(0, 1, 0)}, {3, 5}, K::SliceOutOfBounds,
       "slice out of bounds: dimension 0, index 9, size 3"},
      {{AxisSelection::All(), AxisSelection::All()}, {1ull << 40, 1ull << 40}, K::InvalidData,
       "invalid data: slice result element count exceeds platform usize capacity"},
  };
  for (const auto& c : cases) {
    auto r = hdf5::detail::resolve_selection(c.sel, c.dims);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(LabeledArithmetic, OverflowNamesTheQuantity) {
  EXPECT_EQ(*hdf5::checked_add_labeled(2, 3, "x"), 5u);
  EXPECT_EQ(*hdf5::checked_mul_labeled(6, 7, "x"), 42u);
  // An empty product is 1, as a scalar needs.
  EXPECT_EQ(*hdf5::checked_product_labeled(std::vector<uint64_t>{}, "x"), 1u);
  EXPECT_EQ(*hdf5::checked_product_labeled(std::vector<uint64_t>{2, 3, 4}, "x"), 24u);
  EXPECT_EQ(hdf5::checked_add_labeled(UINT64_MAX, 1, "chunk byte size").error().message(),
            "invalid data: chunk byte size exceeds platform usize capacity");
  EXPECT_EQ(hdf5::checked_mul_labeled(1ull << 33, 1ull << 33, "dataset stride").error().message(),
            "invalid data: dataset stride exceeds platform usize capacity");
  // The product is exactly 2^64, the smallest value that no longer fits.
  EXPECT_FALSE(hdf5::checked_product_labeled(std::vector<uint64_t>{1ull << 32, 1ull << 31, 2}, "p").ok());
}

TEST(RowMajorStrides, LastAxisFastest) {
  EXPECT_EQ(*hdf5::detail::row_major_strides(std::vector<uint64_t>{4, 5, 6}, "s"), (std::vector<uint64_t>{30, 6, 1}));
  EXPECT_EQ(*hdf5::detail::row_major_strides(std::vector<uint64_t>{}, "s"), std::vector<uint64_t>{});
  // the first axis's extent never enters the result
  EXPECT_EQ(*hdf5::detail::row_major_strides(std::vector<uint64_t>{UINT64_MAX, 2}, "s"), (std::vector<uint64_t>{2, 1}));
  // The first stride would be 2^32 * 2^32 = 2^64. Here it is the later axes that overflow, so the
  // small first extent does not help.
  EXPECT_EQ(hdf5::detail::row_major_strides(std::vector<uint64_t>{2, 1ull << 32, 1ull << 32}, "chunk stride").error().message(),
            "invalid data: chunk stride exceeds platform usize capacity");
}

// Both ends of the window are included: 1 to 2 is two chunks and 0 to 4 is five, so 10 together.
// In the last case the first extent is UINT64_MAX, which still fits, and the overflow comes from
// multiplying it by 3.
TEST(SelectedChunkCount, ProductOfWindowExtents) {
  EXPECT_EQ(*hdf5::detail::selected_chunk_count(std::vector<uint64_t>{1, 0}, std::vector<uint64_t>{2, 4}), 10u);
  EXPECT_EQ(*hdf5::detail::selected_chunk_count(std::vector<uint64_t>{}, std::vector<uint64_t>{}), 1u);
  EXPECT_EQ(hdf5::detail::selected_chunk_count(std::vector<uint64_t>{0, 0}, std::vector<uint64_t>{UINT64_MAX - 1, 2})
                .error()
                .message(),
            "invalid data: selected chunk count exceeds platform usize capacity");
}

// The chunk's start is given relative to the chunk and the result's start relative to the
// selection. Row 3 is row 1 of a chunk that begins at 2 and row 0 of a selection that begins at 3;
// column 4 is column 0 of the chunk and column 4 of the result.
TEST(ChunkOverlap, ClippedToSelectionAndDimensions) {
  auto sel = hdf5::detail::resolve_selection({AxisSelection::Slice(3, 9), AxisSelection::Slice(0, 5)},
                                     std::vector<uint64_t>{10, 5});
  ASSERT_TRUE(sel.ok());
  // chunk [2..6) x [4..8): rows 3..5, column 4 (dimension 5 clips the chunk)
  auto o = hdf5::detail::chunk_overlap(std::vector<uint64_t>{2, 4}, std::vector<uint64_t>{4, 4}, std::vector<uint64_t>{10, 5},
                               sel->axes);
  EXPECT_EQ(o.counts, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(o.chunk_start, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(o.result_start, (std::vector<uint64_t>{0, 4}));
  // wholly after the selection end: three empty vectors
  auto none = hdf5::detail::chunk_overlap(std::vector<uint64_t>{9, 0}, std::vector<uint64_t>{4, 4},
                                  std::vector<uint64_t>{10, 5}, sel->axes);
  EXPECT_TRUE(none.counts.empty() && none.chunk_start.empty() && none.result_start.empty());
}

// A selection is one run when, after the first axis that takes more than one position, the
// remaining axes are taken whole and no step leaves gaps. Offsets are sums of index times stride,
// here 30, 6 and 1, times the element size of 4.
TEST(ContiguousByteRange, OneRunOrNot) {
  const std::vector<uint64_t> dims{4, 5, 6};
  const auto strides = *hdf5::detail::row_major_strides(dims, "s");
  struct Case {
    std::vector<AxisSelection> sel;
    bool one_run;
    uint64_t offset, length;
  };
  const std::vector<Case> cases = {
      // index, partial middle axis, full last axis: one run
      {{AxisSelection::Index(2), AxisSelection::Slice(1, 3), AxisSelection::All()}, true, (2 * 30 + 6) * 4, 12 * 4},
      // partial slice on the last axis after a partial middle axis: not one run
      {{AxisSelection::Index(2), AxisSelection::Slice(1, 3), AxisSelection::Slice(0, 2)}, false, 0, 0},
      {{AxisSelection::All(), AxisSelection::All(), AxisSelection::All()}, true, 0, 120 * 4},
      {{AxisSelection::Index(1), AxisSelection::Index(2), AxisSelection::Slice(1, 4)}, true, (30 + 12 + 1) * 4, 12},
      {{AxisSelection::Index(1), AxisSelection::Index(2), AxisSelection::Index(3)}, true, (30 + 12 + 3) * 4, 4},
      {{AxisSelection::Slice(0, 4, 2), AxisSelection::All(), AxisSelection::All()}, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto sel = hdf5::detail::resolve_selection(c.sel, dims);
    ASSERT_TRUE(sel.ok());
    auto r = hdf5::detail::contiguous_byte_range(dims, strides, *sel, 4, 480);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Not being one run is a normal answer, an empty optional inside a successful result; errors
    // are kept for ranges that do not fit the storage.
    ASSERT_EQ(r->has_value(), c.one_run);
    if (c.one_run) {
      EXPECT_EQ((*r)->offset, c.offset);
      EXPECT_EQ((*r)->length, c.length);
    }
  }
  // Index 3 starts at 3 * 30 * 4 = 360 and covers 30 * 4 = 120 bytes. It ends at 480, which fits
  // the full dataset but not a storage of 400 bytes, so it is refused instead of being cut short.
  auto sel = hdf5::detail::resolve_selection({AxisSelection::Index(3), AxisSelection::All(), AxisSelection::All()}, dims);
  auto r = hdf5::detail::contiguous_byte_range(dims, strides, *sel, 4, 400);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid data: contiguous selection byte range 360..480 exceeds dataset storage length 400");
}

}  // namespace
