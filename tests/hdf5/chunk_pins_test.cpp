#include "hdf5/file/chunk_pins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using hdf5::ChunkKey;
using hdf5::ChunkPins;
using hdf5::SharedBytes;

ChunkKey chunk(uint64_t dataset, uint64_t row, uint64_t col) {
  return ChunkKey{dataset * 10, hdf5::SmallCoords{row, col}, dataset};
}

SharedBytes bytes(size_t n) { return std::make_shared<const common::ByteBuffer>(n, uint8_t(n)); }

struct ReleaseCase {
  std::string name;
  uint64_t dataset;
  std::vector<uint64_t> ends;
  std::vector<ChunkKey> left;
};

class ChunkPinsRelease : public ::testing::TestWithParam<ReleaseCase> {};

// Four 10 x 10 chunks of dataset 1 and one of dataset 2, held by an open hold.
TEST_P(ChunkPinsRelease, LetsGoOfTheChunksOfTheDatasetThatEndWithinTheEnds) {
  const ReleaseCase& c = GetParam();
  const std::vector<ChunkKey> all = {chunk(1, 0, 0), chunk(1, 0, 10), chunk(1, 10, 0), chunk(1, 10, 10),
                                     chunk(2, 0, 0)};
  const std::vector<uint64_t> extents = {10, 10};
  ChunkPins pins;
  pins.open_hold();
  for (size_t i = 0; i < all.size(); ++i) pins.keep(all[i], bytes(8 * (i + 1)), extents);
  ASSERT_EQ(pins.held_count(), all.size());

  pins.release(c.dataset, c.ends);
  uint64_t expected_bytes = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool kept = std::find(c.left.begin(), c.left.end(), all[i]) != c.left.end();
    EXPECT_EQ(pins.find(all[i]) != nullptr, kept) << "chunk " << i;
    if (kept) expected_bytes += 8 * (i + 1);
  }
  EXPECT_EQ(pins.held_count(), c.left.size());
  EXPECT_EQ(pins.held_bytes(), expected_bytes);
  EXPECT_EQ(pins.held_bytes_peak(), 8u * (1 + 2 + 3 + 4 + 5));
}

constexpr uint64_t kAny = UINT64_MAX;
INSTANTIATE_TEST_SUITE_P(
    Ends, ChunkPinsRelease,
    ::testing::Values(
        ReleaseCase{"RowsPassed", 1, {10}, {chunk(1, 10, 0), chunk(1, 10, 10), chunk(2, 0, 0)}},
        ReleaseCase{"ColumnsPassedAnyRow", 1, {kAny, 10}, {chunk(1, 0, 10), chunk(1, 10, 10), chunk(2, 0, 0)}},
        ReleaseCase{"BothAxes", 1, {10, 10}, {chunk(1, 0, 10), chunk(1, 10, 0), chunk(1, 10, 10), chunk(2, 0, 0)}},
        ReleaseCase{"AChunkEndingPastTheEndStays", 1, {19, 20}, {chunk(1, 10, 0), chunk(1, 10, 10), chunk(2, 0, 0)}},
        ReleaseCase{"EverythingOfTheDataset", 1, {20, 20}, {chunk(2, 0, 0)}},
        ReleaseCase{"NoAxisNamed", 1, {}, {chunk(2, 0, 0)}},
        ReleaseCase{"AnAxisTheChunksLack", 1, {20, 20, 5},
                    {chunk(1, 0, 0), chunk(1, 0, 10), chunk(1, 10, 0), chunk(1, 10, 10), chunk(2, 0, 0)}},
        ReleaseCase{"OtherDatasetOnly", 2, {kAny, kAny},
                    {chunk(1, 0, 0), chunk(1, 0, 10), chunk(1, 10, 0), chunk(1, 10, 10)}},
        ReleaseCase{"ADatasetHoldingNothing", 3, {kAny},
                    {chunk(1, 0, 0), chunk(1, 0, 10), chunk(1, 10, 0), chunk(1, 10, 10), chunk(2, 0, 0)}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

TEST(ChunkPins, APinKeepsItsChunkUntilItsLastUseAndHandsTheBytesBack) {
  auto watch = std::make_shared<hdf5::ChunkCacheWatch>();
  ChunkPins pins(watch);
  const ChunkKey a = chunk(1, 0, 0);
  const ChunkKey b = chunk(1, 0, 10);
  // Neither pinned nor held: nothing is kept.
  EXPECT_FALSE(pins.keeps(a));
  pins.keep(a, bytes(40), {});
  EXPECT_EQ(pins.held_count(), 0u);

  pins.pin(a, 2);
  pins.pin(a, 1);
  pins.pin(b, 0);  // no use: no pin
  EXPECT_EQ(pins.pinned_count(), 1u);
  EXPECT_TRUE(pins.keeps(a));
  EXPECT_FALSE(pins.keeps(b));
  SharedBytes decoded = bytes(40);
  pins.keep(a, decoded, {});
  pins.keep(a, bytes(40), {});  // held already: the first bytes stay, counted once
  ASSERT_NE(pins.find(a), nullptr);
  EXPECT_EQ(*pins.find(a), decoded);
  EXPECT_EQ(pins.held_bytes(), 40u);
  EXPECT_EQ(watch->held_peak.load(), 40u);

  EXPECT_EQ(pins.unpin(a, 1), nullptr);
  EXPECT_EQ(pins.unpin(a, 1), nullptr);
  EXPECT_TRUE(pins.pinned(a));
  EXPECT_EQ(pins.unpin(b, 1), nullptr);  // never pinned
  SharedBytes gone = pins.unpin(a, 1);
  EXPECT_EQ(gone, decoded);
  EXPECT_FALSE(pins.pinned(a));
  EXPECT_EQ(pins.find(a), nullptr);
  EXPECT_EQ(pins.held_bytes(), 0u);
  EXPECT_EQ(pins.held_bytes_peak(), 40u);

  // More uses let go of than are left: the pin goes whole.
  pins.pin(b, 2);
  pins.keep(b, bytes(24), {});
  EXPECT_NE(pins.unpin(b, 5), nullptr);
  EXPECT_EQ(pins.pinned_count(), 0u);
  EXPECT_EQ(pins.held_count(), 0u);
  EXPECT_EQ(watch->held_peak.load(), 40u);
}

TEST(ChunkPins, TheLastHoldToCloseLetsGoOfAllButThePinned) {
  ChunkPins pins;
  const ChunkKey pinned = chunk(1, 0, 0);
  const ChunkKey unpinned_during_hold = chunk(1, 0, 10);
  const ChunkKey plain = chunk(1, 10, 0);
  std::vector<SharedBytes> gone;
  EXPECT_FALSE(pins.close_hold(gone));  // no hold open: nothing to close
  pins.pin(pinned, 1);
  pins.pin(unpinned_during_hold, 1);
  pins.open_hold();
  pins.open_hold();
  EXPECT_TRUE(pins.keeps(plain));
  pins.keep(pinned, bytes(8), {});
  pins.keep(unpinned_during_hold, bytes(16), {});
  pins.keep(plain, bytes(32), {});
  // Its last use is over, but the open hold keeps it.
  EXPECT_EQ(pins.unpin(unpinned_during_hold, 1), nullptr);
  EXPECT_NE(pins.find(unpinned_during_hold), nullptr);

  EXPECT_FALSE(pins.close_hold(gone));
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(pins.held_count(), 3u);
  EXPECT_TRUE(pins.close_hold(gone));
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(pins.held_count(), 1u);
  EXPECT_NE(pins.find(pinned), nullptr);
  EXPECT_EQ(pins.held_bytes(), 8u);
  EXPECT_EQ(pins.held_bytes_peak(), 56u);
  EXPECT_FALSE(pins.keeps(plain));
  EXPECT_NE(pins.unpin(pinned, 1), nullptr);
  EXPECT_EQ(pins.held_count(), 0u);
}

}  // namespace
