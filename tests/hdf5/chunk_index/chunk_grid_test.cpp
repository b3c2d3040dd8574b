#include "hdf5/chunk_index/chunk_location.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using V = std::vector<uint64_t>;

TEST(ChunkGrid, CountsOverMaxDimsAndUnlimitedSlowest) {
  struct Case {
    V dims, max_dims, chunk;
    bool unlimited_slowest;
    V coord;
    uint64_t k;
  };
  const std::vector<Case> cases = {
      // no maximum: row-major over the current counts [3, 2]
      {{5, 4}, {}, {2, 3}, false, {2, 1}, 5},
      // max dims above dims: counts [3, 4] over the maximum, not [3, 2]
      {{5, 4}, {5, 12}, {2, 3}, false, {2, 1}, 9},
      // extensible array, unlimited axis 1 moved slowest: order (1, 0), strides [1, 3]
      {{5, 4}, {5, UINT64_MAX}, {2, 3}, true, {2, 1}, 5},
      {{5, 7}, {5, UINT64_MAX}, {2, 3}, true, {1, 2}, 7},
      // unlimited first axis: the usual order, fast axes over their maximum
      {{4, 5}, {UINT64_MAX, 10}, {3, 2}, true, {1, 2}, 7},
      {{}, {}, {}, false, {}, 0},
  };
  for (const auto& c : cases) {
    auto g = hdf5::ChunkGrid::make(c.dims, c.max_dims, c.chunk, c.unlimited_slowest);
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->index_of(c.coord), c.k);
    V back;
    ASSERT_TRUE(g->coord_of(c.k, back));
    EXPECT_EQ(back, c.coord);
  }
}

TEST(ChunkGrid, EntriesOutsideCurrentDimsHaveNoPlace) {
  auto g = hdf5::ChunkGrid::make(V{5, 4}, V{5, 12}, V{2, 3}, false);
  ASSERT_TRUE(g.ok());
  V c;
  EXPECT_FALSE(g->coord_of(2, c));   // column chunk 2 beyond current count 2
  EXPECT_TRUE(g->coord_of(4, c));    // row 1, column 0
  EXPECT_EQ(c, (V{1, 0}));
  EXPECT_FALSE(g->coord_of(12, c));  // row chunk 3 beyond 3 rows of chunks
  EXPECT_EQ(g->reachable_entries(), 10u);  // last current coordinate (2, 1) at 9
}

TEST(ChunkGrid, Refusals) {
  EXPECT_EQ(hdf5::ChunkGrid::make(V{5, 4}, V{}, V{2, 0}, false).error().message(),
            "invalid data: chunk dimension of 0 in a chunked layout");
  EXPECT_EQ(hdf5::ChunkGrid::make(V{5, 4}, V{}, V{2}, false).error().message(),
            "invalid data: chunked layout has 1 chunk dimensions for a dataset of rank 2");
  EXPECT_FALSE(hdf5::ChunkGrid::make(V{1, 1, 1}, V{1ull << 40, 1ull << 40, 1ull << 40}, V{1, 1, 1}, false).ok());
}

TEST(WindowEnumeration, RowMajorLastAxisFastest) {
  std::vector<V> seen;
  hdf5::for_each_window_coord(V{1, 1}, V{2, 2}, [&](std::span<const uint64_t> c) { seen.emplace_back(c.begin(), c.end()); });
  EXPECT_EQ(seen, (std::vector<V>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
  seen.clear();
  hdf5::for_each_window_coord(V{}, V{}, [&](std::span<const uint64_t> c) { seen.emplace_back(c.begin(), c.end()); });
  EXPECT_EQ(seen, (std::vector<V>{V{}}));
}

TEST(ChunkCounts, CeilingPerAxis) {
  EXPECT_EQ(hdf5::chunk_counts(V{5, 4, 0}, V{2, 4, 3}), (V{3, 1, 0}));
  EXPECT_EQ(hdf5::linear_chunk_index(V{2, 1}, V{3, 2}), 5u);
}

}  // namespace
