#include "hdf5/dataset/detail/slice_copy.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string>
#include <vector>

namespace {

using hdf5::detail::CopyRows;
using hdf5::Hdf5Error;
using hdf5::detail::ResolvedAxis;
using hdf5::detail::SliceCopyPlan;
using hdf5::detail::SliceOutput;
using hdf5::detail::WidenRows;

// A whole-chunk plan of a row-major dataset of one chunk, element size E, selection `axes` (every step 1).
SliceCopyPlan one_chunk_plan(std::vector<uint64_t> dims, std::vector<ResolvedAxis> axes, uint64_t E) {
  SliceCopyPlan plan;
  plan.chunk = dims;
  plan.dims = dims;
  plan.element_size = E;
  plan.axes = axes;
  plan.chunk_strides = hdf5::detail::row_major_strides(dims, "chunk stride").value();
  std::vector<uint64_t> counts;
  for (const auto& a : axes) counts.push_back(a.count);
  plan.result_strides = hdf5::detail::row_major_strides(counts, "result stride").value();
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
  ASSERT_TRUE(hdf5::detail::copy_rows_from<CopyRows>(chunk, origin, plan,
                                             SliceOutput{reinterpret_cast<uint8_t*>(copied.data()), 12})
                  .ok());
  std::vector<double> widened(6, -1.0);
  ASSERT_TRUE(hdf5::detail::copy_rows_from<WidenRows<uint16_t>>(chunk, origin, plan,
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
    const auto r = hdf5::detail::copy_rows_from<CopyRows>(chunk, c.origin, c.plan, SliceOutput{out.data(), c.out_len});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // the strided entry point takes the row copy for a unit-step selection, and refuses the same way
    const auto s = hdf5::detail::copy_strided_from(chunk, c.origin, c.plan, SliceOutput{out.data(), c.out_len});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    EXPECT_EQ(out, std::vector<uint8_t>(c.out_len, 0xab)) << c.name;
  }
}

// A chunk's copy with the overlap checked once and the unchecked loop over it, against the careful path
// that checks every row: over every chunk of datasets of one to four axes, with selections that cut chunks
// at both ends, whole chunks, runs of a chunk (skip), chunks that came out of their filters short (padded
// or kept) and outputs too short for the selection, both give the same bytes and the same result, and
// together the chunks give the selection's values.
TEST(SliceCopy, TheCheckedOnceLoopCopiesWhatTheCarefulPathCopies) {
  struct Geometry {
    std::vector<uint64_t> dims, chunk, start, count;
  };
  const std::vector<Geometry> geometries = {
      {{11}, {4}, {1}, {9}},
      {{11}, {4}, {0}, {11}},
      {{5, 7}, {2, 3}, {1, 2}, {3, 4}},
      {{5, 7}, {5, 7}, {0, 0}, {5, 7}},
      {{4, 5, 6}, {3, 2, 4}, {1, 0, 1}, {3, 5, 4}},
      {{3, 4, 5, 6}, {2, 3, 2, 4}, {1, 1, 0, 2}, {2, 3, 5, 3}},
  };
  constexpr uint64_t E = 2;  // u16 values: the element's place in the dataset
  for (const auto& g : geometries) {
    const size_t n = g.dims.size();
    SCOPED_TRACE(fmt::format("{} axes, chunk {}", n, fmt::join(g.chunk, "x")));
    std::vector<ResolvedAxis> axes;
    for (size_t i = 0; i < n; ++i) axes.push_back({g.start[i], g.start[i] + g.count[i], 1, g.count[i]});
    SliceCopyPlan plan = one_chunk_plan(g.chunk, axes, E);
    plan.dims = g.dims;
    const auto dstrides = hdf5::detail::row_major_strides(g.dims, "dataset stride").value();
    uint64_t selected = 1;
    for (uint64_t c : g.count) selected *= c;
    std::vector<uint16_t> want(selected);
    for (uint64_t i = 0; i < selected; ++i) {
      uint64_t rest = i, at = 0;
      for (size_t k = n; k-- > 0;) {
        at += (g.start[k] + rest % g.count[k]) * dstrides[k];
        rest /= g.count[k];
      }
      want[i] = static_cast<uint16_t>(at);
    }
    // Every chunk origin of the grid, odometer order.
    std::vector<std::vector<uint64_t>> origins = {std::vector<uint64_t>(n, 0)};
    for (;;) {
      std::vector<uint64_t> next = origins.back();
      size_t k = n;
      while (k-- > 0) {
        next[k] += g.chunk[k];
        if (next[k] < g.dims[k]) break;
        next[k] = 0;
      }
      if (k == SIZE_MAX) break;
      origins.push_back(next);
    }
    std::vector<uint16_t> fast(selected, 0xCDCD), careful(selected, 0xCDCD);
    std::vector<double> widened(selected, -1.0);
    for (const auto& origin : origins) {
      SCOPED_TRACE(fmt::format("origin {}", fmt::join(origin, ",")));
      std::vector<uint8_t> chunk;
      const uint64_t cells = plan.full_chunk_bytes / E;
      for (uint64_t i = 0; i < cells; ++i) {
        uint64_t rest = i, at = 0;
        for (size_t k = n; k-- > 0;) {
          at += (origin[k] + rest % g.chunk[k]) * dstrides[k];
          rest /= g.chunk[k];
        }
        chunk.push_back(static_cast<uint8_t>(at & 0xff));
        chunk.push_back(static_cast<uint8_t>((at >> 8) & 0xff));
      }
      const SliceOutput fast_out{reinterpret_cast<uint8_t*>(fast.data()), selected * E};
      const SliceOutput careful_out{reinterpret_cast<uint8_t*>(careful.data()), selected * E};
      ASSERT_TRUE(hdf5::detail::copy_rows_from<CopyRows>(chunk, origin, plan, fast_out).ok());
      ASSERT_TRUE(hdf5::detail::copy_rows_checked<CopyRows>(chunk, origin, plan, careful_out).ok());
      ASSERT_TRUE(hdf5::detail::copy_rows_from<WidenRows<uint16_t>>(
                      chunk, origin, plan, SliceOutput{reinterpret_cast<uint8_t*>(widened.data()), selected * 8})
                      .ok());

      // The same chunk in other shapes, each copied into fresh outputs both ways.
      struct Variant {
        std::string name;
        std::span<const uint8_t> bytes;
        uint64_t skip;
        SliceCopyPlan::ShortRows short_rows;
        uint64_t out_len;
      };
      const std::span<const uint8_t> whole(chunk);
      std::vector<Variant> variants = {
          {"run from the second element", whole.subspan(E), E, SliceCopyPlan::ShortRows::Pad, selected * E},
          {"run from the middle", whole.subspan(chunk.size() / 2), chunk.size() / 2, SliceCopyPlan::ShortRows::Pad,
           selected * E},
          {"short, padded", whole.first(chunk.size() / 2 + 1), 0, SliceCopyPlan::ShortRows::Pad, selected * E},
          {"short, kept", whole.first(chunk.size() / 2 + 1), 0, SliceCopyPlan::ShortRows::Keep, selected * E},
          {"output of half the selection", whole, 0, SliceCopyPlan::ShortRows::Pad, selected * E / 2},
      };
      for (const auto& v : variants) {
        SliceCopyPlan vplan = plan;
        vplan.short_rows = v.short_rows;
        std::vector<uint8_t> a(selected * E, 0xAB), b(selected * E, 0xAB);
        const SliceOutput oa{a.data(), v.out_len}, ob{b.data(), v.out_len};
        const auto ra = hdf5::detail::copy_rows_from<CopyRows>(v.bytes, origin, vplan, oa, v.skip);
        const auto rb = hdf5::detail::copy_rows_checked<CopyRows>(v.bytes, origin, vplan, ob, v.skip);
        ASSERT_EQ(ra.ok(), rb.ok()) << v.name;
        if (!ra.ok()) {
          EXPECT_EQ(ra.error().message(), rb.error().message()) << v.name;
        }
        EXPECT_EQ(a, b) << v.name;
      }
    }
    EXPECT_EQ(fast, careful);
    EXPECT_EQ(fast, want);
    for (uint64_t i = 0; i < selected; ++i) EXPECT_EQ(widened[i], static_cast<double>(want[i])) << i;
  }
}

}  // namespace
