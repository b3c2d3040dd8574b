// The location cache of a dataset: a window's list found again is the list kept, not a copy; the 32 most
// recent windows stay and the least recent leaves; the whole listing is kept once, the first offer wins,
// and a window is looked up in it by grid place, in the order its index lists the window.
#include "hdf5/chunk_index/location_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hdf5::detail {
namespace {

std::shared_ptr<const std::vector<ChunkLocation>> listing(uint64_t address) {
  return std::make_shared<const std::vector<ChunkLocation>>(
      std::vector<ChunkLocation>{ChunkLocation{{0, 0}, address, 16, 0}, ChunkLocation{{0, 4}, address + 16, 16, 0}});
}

ChunkLocationCache::Key window(uint64_t i) { return {100, SmallCoords{i, 0}, SmallCoords{i, 1}}; }

TEST(ChunkLocationCache, HitsShareTheKeptListAndTheLeastRecentWindowLeaves) {
  ChunkLocationCache cache;
  EXPECT_EQ(cache.find(window(0)), nullptr);
  for (uint64_t i = 0; i < ChunkLocationCache::kCapacity; ++i) cache.insert(window(i), listing(i * 1000));
  EXPECT_EQ(cache.size(), ChunkLocationCache::kCapacity);
  const auto first = cache.find(window(0));  // window 0 becomes the most recent, window 1 the least
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.find(window(0)).get(), first.get());
  EXPECT_EQ((*first)[1].address, 16u);
  cache.insert(window(ChunkLocationCache::kCapacity), listing(7));
  EXPECT_EQ(cache.size(), ChunkLocationCache::kCapacity);
  EXPECT_EQ(cache.find(window(1)), nullptr);
  EXPECT_NE(cache.find(window(0)), nullptr);
  EXPECT_NE(cache.find(window(2)), nullptr);
  // Another index address is another key, whatever its window.
  EXPECT_EQ(cache.find(ChunkLocationCache::Key{101, SmallCoords{0, 0}, SmallCoords{0, 1}}), nullptr);
  // A window inserted again takes the new list.
  const auto replaced = listing(5000);
  cache.insert(window(2), replaced);
  EXPECT_EQ(cache.find(window(2)).get(), replaced.get());
}

TEST(ChunkLocationCache, TheWholeListingIsKeptOnce) {
  ChunkLocationCache cache;
  EXPECT_EQ(cache.whole(), nullptr);
  const auto a = listing(1), b = listing(2);
  const std::vector<uint64_t> chunk = {4, 4};
  const SharedLocations first = cache.offer_whole(a, chunk)->locations();
  EXPECT_TRUE(first.same_list(SharedLocations(a)));
  EXPECT_TRUE(cache.offer_whole(b, chunk)->locations().same_list(SharedLocations(a)));
  EXPECT_TRUE(cache.whole()->locations().same_list(SharedLocations(a)));
  const SharedLocations held(cache.whole()->locations()), again(cache.whole()->locations()), other(b), none;
  EXPECT_TRUE(held.same_list(again));
  EXPECT_FALSE(held.same_list(other));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].offsets, (std::vector<uint64_t>{0, 4}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

// A listing of a 3 x 4 grid of 2 x 5 chunks in an order of its own (as a B-tree may keep them), cell (1, 2)
// not stored: a window finds its stored cells in listing order, matched cell by cell or, for a window of
// more cells than the listing holds, chunk by chunk.
TEST(ChunkListing, AWindowFindsItsStoredChunksInListingOrder) {
  std::vector<ChunkLocation> list;
  for (uint64_t c : {3, 0, 2, 1}) {
    for (uint64_t r : {2, 0, 1}) {
      if (r == 1 && c == 2) continue;
      list.push_back(ChunkLocation{{r * 2, c * 5}, 1000 + r * 100 + c, 8, 0});
    }
  }
  const ChunkListing listing(std::make_shared<const std::vector<ChunkLocation>>(list), std::vector<uint64_t>{2, 5});
  struct Case {
    const char* name;
    ChunkWindow window;
  };
  const std::vector<Case> cases = {
      {"one cell", {{1, 3}, {1, 3}}},
      {"a block", {{0, 1}, {1, 2}}},
      {"a block round the missing cell", {{1, 1}, {2, 3}}},
      {"the whole grid", {{0, 0}, {2, 3}}},
      {"more cells than chunks", {{0, 0}, {1000, 1000}}},
      {"past the grid", {{5, 5}, {6, 6}}},
  };
  using Order = ChunkListing::Order;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const ChunkLocation*> want;
    for (const ChunkLocation& loc : listing.locations()) {
      const uint64_t r = loc.offsets[0] / 2, col = loc.offsets[1] / 5;
      if (r >= c.window.first[0] && r <= c.window.last[0] && col >= c.window.first[1] && col <= c.window.last[1]) {
        want.push_back(&loc);
      }
    }
    EXPECT_EQ(listing.in_window(c.window, Order::Listing), want);
    std::sort(want.begin(), want.end(), [](const ChunkLocation* a, const ChunkLocation* b) { return a->offsets < b->offsets; });
    EXPECT_EQ(listing.in_window(c.window, Order::Grid), want);
  }
  EXPECT_EQ(listing.in_window(ChunkWindow{{0}, {2}}, Order::Listing).size(), 0u);  // fewer axes than the dataset
}

}  // namespace
}  // namespace hdf5::detail
