/*
 * Drives a cache of decoded chunks that is bounded both by a number of slots and by a byte budget,
 * and checks which chunks survive. Most cases are tables of puts and finds replayed in order on a
 * fresh cache, after which the kept keys, the count and the bytes used are compared. The remaining
 * tests cover the default slot count and the shared ownership that lets a reader outlive an
 * eviction.
 */
#include "hdf5/file/decoded_chunk_lru.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using hdf5::detail::ChunkKey;
using hdf5::detail::DecodedChunkLru;
using hdf5::SharedBytes;

// Only the first coordinate varies, so two keys are equal exactly when their numbers are.
ChunkKey key(uint64_t n) { return ChunkKey{7, hdf5::SmallCoords{n, 0}, 1}; }

// Each call makes a new buffer with a single owner, which the use counts checked in the last test
// rely on.
SharedBytes bytes(size_t n, uint8_t v) { return std::make_shared<const common::ByteBuffer>(n, v); }

// One step of a case: put `size` bytes under key `k` (and expect `kept`), or find `k` (and expect a hit).
struct Step {
  enum Kind { Put, Find } kind;
  uint64_t k;
  size_t size = 0;  // Put: bytes; Find: the size expected of a hit
  bool expect = true;  // Put: kept; Find: hit
};

struct Case {
  std::string name;
  uint64_t slots;
  uint64_t budget;
  std::vector<Step> steps;
  std::set<uint64_t> kept;  // keys left at the end
  uint64_t bytes_used;
};

class DecodedChunkLruCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecodedChunkLruCases, KeepsWhatTheSlotsAndTheBudgetAllow) {
  const Case& c = GetParam();
  DecodedChunkLru lru(c.slots, c.budget);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.kind == Step::Put) {
      // The buffer is filled with its key number, so a later hit can show whose bytes it returned.
      EXPECT_EQ(lru.put(key(s.k), bytes(s.size, uint8_t(s.k))), s.expect) << "step " << i;
    } else {
      const SharedBytes* hit = lru.find(key(s.k));
      ASSERT_EQ(hit != nullptr, s.expect) << "step " << i;
      if (hit) {
        EXPECT_EQ((*hit)->size(), s.size) << "step " << i;
        // Reads the first byte, so a step that expects a hit must have put at least one byte.
        EXPECT_EQ((**hit)[0], uint8_t(s.k)) << "step " << i;
      }
    }
  }
  std::set<uint64_t> kept;
  // Step keys must stay below 16 to be seen here; a kept key beyond that would still upset the
  // size check.
  for (uint64_t k = 0; k < 16; ++k) {
    if (lru.contains(key(k))) kept.insert(k);
  }
  EXPECT_EQ(kept, c.kept);
  EXPECT_EQ(lru.size(), c.kept.size());
  EXPECT_EQ(lru.bytes_used(), c.bytes_used);
}

using S = Step;
// In the budget case 40 + 40 + 10 bytes are held when 65 arrive: dropping key 1 leaves 115 in
// total, and dropping key 2 brings it to 75, within 100. Names become test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Steps, DecodedChunkLruCases,
    ::testing::Values(
        Case{"ThirdOfTwoSlotsEvictsTheOldest", 2, 1000, {{S::Put, 1, 10}, {S::Put, 2, 20}, {S::Put, 3, 30}}, {2, 3}, 50},
        Case{"AHitMakesTheChunkTheNewest",
             2,
             1000,
             {{S::Put, 1, 10}, {S::Put, 2, 20}, {S::Find, 1, 10}, {S::Put, 3, 30}, {S::Find, 2, 0, false}},
             {1, 3},
             40},
        Case{"TheBudgetEvictsOldestUntilTheNewFits",
             10,
             100,
             {{S::Put, 1, 40}, {S::Put, 2, 40}, {S::Put, 3, 10}, {S::Put, 4, 65}},
             {3, 4},
             75},
        Case{"ALongerChunkIsNotKeptAndEvictsNothing",
             10,
             100,
             {{S::Put, 1, 40}, {S::Put, 2, 101, false}, {S::Find, 2, 0, false}},
             {1},
             40},
        Case{"AChunkExactlyTheBudgetIsKept", 10, 100, {{S::Put, 1, 40}, {S::Put, 2, 100}}, {2}, 100},
        Case{"BudgetZeroKeepsNothing", 10, 0, {{S::Put, 1, 1, false}, {S::Find, 1, 0, false}}, {}, 0},
        Case{"APutOfAKeptKeyReplacesItsBytes",
             10,
             100,
             {{S::Put, 1, 30}, {S::Put, 2, 30}, {S::Put, 1, 40}, {S::Find, 1, 40}},
             {1, 2},
             70},
        Case{"AnOverflowingPutEvictsOldestEvenItsOwnKey",
             10,
             100,
             {{S::Put, 1, 30}, {S::Put, 2, 60}, {S::Put, 1, 70}, {S::Find, 1, 70}},
             {1},
             70},
        Case{"SlotsZeroMeansTheDefault", 0, 1 << 20, {{S::Put, 1, 1}, {S::Put, 2, 1}, {S::Put, 3, 1}}, {1, 2, 3}, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DecodedChunkLru, SlotLimitHoldsUnderManyPutsAndTheDefaultIsTheNetcdfOne) {
  DecodedChunkLru lru(0, 1 << 20);
  EXPECT_EQ(lru.slots(), hdf5::kDefaultChunkCacheSlots);
  EXPECT_EQ(lru.bytes_max(), uint64_t{1} << 20);
  // 2000 chunks of 8 bytes are 16000 bytes, far below the budget, so only the slot limit can
  // evict.
  for (uint64_t k = 0; k < 2000; ++k) lru.put(ChunkKey{1, hdf5::SmallCoords{k}}, bytes(8, 1));
  EXPECT_EQ(lru.size(), hdf5::kDefaultChunkCacheSlots);
  EXPECT_EQ(lru.bytes_used(), 8 * hdf5::kDefaultChunkCacheSlots);
  // The newest are kept, the oldest gone.
  EXPECT_TRUE(lru.contains(ChunkKey{1, hdf5::SmallCoords{1999}}));
  // The survivors are the last puts, up to 1999, which makes this key the most recently evicted
  // one.
  EXPECT_FALSE(lru.contains(ChunkKey{1, hdf5::SmallCoords{2000 - hdf5::kDefaultChunkCacheSlots - 1}}));
  // The dataset is part of the key.
  EXPECT_FALSE(lru.contains(ChunkKey{1, hdf5::SmallCoords{1999}, 5}));
}

TEST(DecodedChunkLru, AnEvictedChunkStaysAliveForItsReaders) {
  DecodedChunkLru lru(1, 100);
  SharedBytes first = bytes(10, 1);
  lru.put(key(1), first);
  // One owner is the test and the other the cache, which shares the buffer instead of copying it.
  EXPECT_EQ(first.use_count(), 2);
  // With a single slot this put evicts the first chunk, releasing only the cache's share.
  lru.put(key(2), bytes(10, 2));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ((*first)[0], 1);
}

}  // namespace
