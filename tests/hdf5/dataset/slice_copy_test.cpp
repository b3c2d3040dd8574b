#include "hdf5/dataset/slice_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using hdf5::CopyRows;
using hdf5::Hdf5Error;
using hdf5::ResolvedAxis;
using hdf5::SliceCopyPlan;
using hdf5::SliceOutput;
using hdf5::WidenRows;

// A whole-chunk plan of a row-major dataset of one chunk, element size E, selection `axes` (every step 1).
SliceCopyPlan one_chunk_plan(std::vector<uint64_t> dims, std::vector<ResolvedAxis> axes, uint64_t E) {
  SliceCopyPlan plan;
  plan.chunk = dims;
  plan.dims = dims;
  plan.element_size = E;
  plan.axes = axes;
  plan.chunk_strides = hdf5::row_major_strides(dims, "chunk stride").value();
  std::vector<uint64_t> counts;
  for (const auto& a : axes) counts.push_back(a.count);
  plan.result_strides = hdf5::row_major_strides(counts, "result stride").value();
  uint64_t elements = 1;
  for (uint64_t d : dims) elements *= d;
  plan.full_chunk_bytes = elements * E;
  return plan;
}

// A 4 x 5 chunk of u16 values 100 * row + column, stored little-endian.
std::vector<uint8_t> u16_chunk() {
  std::vector<uint8_t> bytes;
  for (uint16_t r = 0; r < 4; ++r) {
    for (uint16_t c = 0; c < 5; ++c) {
      const uint16_t v = static_cast<uint16_t>(100 * r + c);
      bytes.push_back(static_cast<uint8_t>(v & 0xff));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return bytes;
}

// Rows 1..3 and columns 1..4 of the 4 x 5 chunk, copied and widened: both sinks put the same values in the
// same places, each in its own unit.
TEST(SliceCopy, RowSinksCopyAndWidenTheSameSelection) {
  const auto chunk = u16_chunk();
  const std::vector<ResolvedAxis> axes = {{1, 3, 1, 2}, {1, 4, 1, 3}};
  const auto plan = one_chunk_plan({4, 5}, axes, 2);
  const std::vector<uint64_t> origin = {0, 0};

  std::vector<uint16_t> copied(6, 0xffff);
  ASSERT_TRUE(hdf5::copy_rows_from<CopyRows>(chunk, origin, plan,
                                             SliceOutput{reinterpret_cast<uint8_t*>(copied.data()), 12})
                  .ok());
  std::vector<double> widened(6, -1.0);
  ASSERT_TRUE(hdf5::copy_rows_from<WidenRows<uint16_t>>(chunk, origin, plan,
                                                        SliceOutput{reinterpret_cast<uint8_t*>(widened.data()), 48})
                  .ok());
  for (uint64_t r = 0; r < 2; ++r) {
    for (uint64_t c = 0; c < 3; ++c) {
      const uint64_t want = 100 * (r + 1) + (c + 1);
      EXPECT_EQ(copied[r * 3 + c], want) << r << "," << c;
      EXPECT_EQ(widened[r * 3 + c], static_cast<double>(want)) << r << "," << c;
    }
  }
}

// A row whose place cannot be computed, or that would end past the output, is refused with an error that
// names it; none of them writes a byte.
TEST(SliceCopy, RowOutsideTheOutputIsAnError) {
  struct Case {
    const char* name;
    SliceCopyPlan plan;
    std::vector<uint64_t> origin;
    uint64_t out_len;
    std::string text;
  };
  std::vector<Case> cases;
  // the whole 4 x 5 selection into an output shorter than its first row
  cases.push_back({"short output", one_chunk_plan({4, 5}, {{0, 4, 1, 4}, {0, 5, 1, 5}}, 2), {0, 0}, 8,
                   "slice row ends at byte 10 of a result of 8 bytes"});
  // a chunk stride whose row offset in bytes does not fit in 64 bits
  {
    auto plan = one_chunk_plan({2, 2}, {{1, 2, 1, 1}, {0, 2, 1, 2}}, 8);
    plan.chunk_strides = {uint64_t{1} << 62, 1};
    cases.push_back({"chunk offset", plan, {0, 0}, 16, "unit-stride slice row offset exceeds platform usize capacity"});
  }
  // a result stride whose row offset in bytes does not fit in 64 bits (rank 1: the single-row path)
  {
    auto plan = one_chunk_plan({8}, {{0, 8, 1, 8}}, 8);
    plan.chunk = {4};
    plan.chunk_strides = {1};
    plan.result_strides = {uint64_t{1} << 61};
    plan.full_chunk_bytes = 32;
    cases.push_back({"result offset", plan, {4}, 64, "slice result row offset exceeds platform usize capacity"});
  }
  const auto chunk = u16_chunk();  // 40 bytes: enough for every case's rows
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.out_len, 0xab);
    const auto r = hdf5::copy_rows_from<CopyRows>(chunk, c.origin, c.plan, SliceOutput{out.data(), c.out_len});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // the strided entry point takes the row copy for a unit-step selection, and refuses the same way
    const auto s = hdf5::copy_strided_from(chunk, c.origin, c.plan, SliceOutput{out.data(), c.out_len});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    EXPECT_EQ(out, std::vector<uint8_t>(c.out_len, 0xab)) << c.name;
  }
}

}  // namespace
