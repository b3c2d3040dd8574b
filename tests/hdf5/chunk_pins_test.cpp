/*
 * Drives the pin bookkeeping directly, with no cache or decoder around it. A pin counts the uses
 * still to come, bytes are kept only while their chunk is pinned, and the unpin that ends the last
 * use returns them. The watch is shared with the pins, so the peak of held bytes can be read from
 * either.
 */
#include "hdf5/file/chunk_pins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using hdf5::detail::ChunkKey;
using hdf5::detail::ChunkPins;
using hdf5::SharedBytes;

ChunkKey chunk(uint64_t dataset, uint64_t row, uint64_t col) {
  return ChunkKey{dataset * 10, hdf5::SmallCoords{row, col}, dataset};
}

SharedBytes pinned_bytes(size_t n) { return std::make_shared<const common::ByteBuffer>(n, uint8_t(n)); }

TEST(ChunkPins, APinKeepsItsChunkUntilItsLastUseAndHandsTheBytesBack) {
  auto watch = std::make_shared<hdf5::ChunkCacheWatch>();
  ChunkPins pins(watch);
  const ChunkKey a = chunk(1, 0, 0);
  const ChunkKey b = chunk(1, 0, 10);
  // Neither pinned nor held: nothing is kept.
  EXPECT_FALSE(pins.keeps(a));
  // Offering bytes for a chunk without a pin is harmless: they are dropped.
  pins.keep(a, pinned_bytes(40));
  EXPECT_EQ(pins.held_count(), 0u);

  pins.pin(a, 2);
  // Uses add up, 2 + 1 = 3, so the first two unpins below return null and the third returns the
  // bytes.
  pins.pin(a, 1);
  pins.pin(b, 0);  // no use: no pin
  EXPECT_EQ(pins.pinned_count(), 1u);
  EXPECT_TRUE(pins.keeps(a));
  EXPECT_FALSE(pins.keeps(b));
  SharedBytes decoded = pinned_bytes(40);
  pins.keep(a, decoded);
  pins.keep(a, pinned_bytes(40));  // held already: the first bytes stay, counted once
  ASSERT_NE(pins.find(a), nullptr);
  // Compares pointers, not contents: both buffers hold the same 40 bytes, and only identity shows
  // which one stayed.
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
  pins.keep(b, pinned_bytes(24));
  EXPECT_NE(pins.unpin(b, 5), nullptr);
  EXPECT_EQ(pins.pinned_count(), 0u);
  EXPECT_EQ(pins.held_count(), 0u);
  // The 24 bytes held last stay below the earlier 40, so the peak does not move.
  EXPECT_EQ(watch->held_peak.load(), 40u);
}

}  // namespace
