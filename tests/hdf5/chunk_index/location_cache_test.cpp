// The location cache of a dataset: a window's list found again is the list kept, not a copy; the 32 most
// recent windows stay and the least recent leaves; the whole listing is kept once, the first offer wins.
#include "hdf5/chunk_index/location_cache.h"

#include <gtest/gtest.h>

namespace hdf5 {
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
  EXPECT_EQ(cache.offer_whole(a).get(), a.get());
  EXPECT_EQ(cache.offer_whole(b).get(), a.get());
  EXPECT_EQ(cache.whole().get(), a.get());
  const SharedLocations held(cache.whole()), again(cache.whole()), other(b), none;
  EXPECT_TRUE(held.same_list(again));
  EXPECT_FALSE(held.same_list(other));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].offsets, (std::vector<uint64_t>{0, 4}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
}  // namespace hdf5
