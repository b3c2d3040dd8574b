// The word-at-a-time bit unpacker against a naive bit-by-bit reader, over every width from 1 to 64, start
// positions inside an octet and payload sizes around the word boundaries where the careful tail takes
// over; and the placement of values through a packed bitmap against a flag-by-flag placement.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "grib/grib2/bit_unpack.h"
#include "grib/grib2/field.h"

namespace {

uint64_t naive_field(const std::vector<uint8_t>& bytes, uint64_t bit, unsigned width) {
  uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k, ++bit) v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
  return v;
}

TEST(Grib2BitUnpack, EveryWidthAgreesWithABitByBitReader) {
  std::mt19937_64 rng(19);
  for (size_t size : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 63u, 64u, 65u, 127u, 1001u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (unsigned width = 1; width <= 64; ++width) {
      for (uint64_t start : {0u, 1u, 3u, 7u, 8u, 13u}) {
        const uint64_t total = uint64_t{size} * 8;
        if (start + width > total) continue;
        // As many fields as fit, so that the last one ends at or just before the payload's last bit.
        const uint64_t count = (total - start) / width;
        std::vector<uint64_t> got;
        got.reserve(count);
        grib::grib2::unpack_bits(bytes.data(), bytes.size(), start, width, count,
                                 [&](uint64_t v) { got.push_back(v); });
        ASSERT_EQ(got.size(), count);
        for (uint64_t i = 0; i < count; ++i) {
          ASSERT_EQ(got[i], naive_field(bytes, start + i * width, width))
              << "size " << size << " width " << width << " start " << start << " field " << i;
        }
      }
    }
  }
}

// Values through a bitmap: a complex-packed field decoded with and without its bitmap, against the
// flag-by-flag placement of the decoded values.
TEST(Grib2BitUnpack, BitmapPlacementAgreesWithFlagByFlagPlacement) {
  std::mt19937 rng(7);
  for (uint32_t points : {1u, 5u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      std::vector<bool> flags(points);
      for (uint32_t i = 0; i < points; ++i) {
        switch (pattern) {
          case 0: flags[i] = rng() % 2; break;
          case 1: flags[i] = (i / 64) % 2 == 0; break;          // whole words set and clear
          case 2: flags[i] = i % 97 != 3; break;               // mostly set
          default: flags[i] = i % 64 == 0 || i == points - 1; break;  // mostly clear
        }
      }
      uint32_t present = 0;
      for (bool f : flags) present += f;
      if (present == 0) continue;
      // 5.0 with 8-bit values 1, 2, 3, ...: value k is k + 1 (R = 1, no scaling).
      grib::Grib2Field f;
      f.grid.number_of_points = points;
      f.grid.ni = points;
      f.grid.nj = 1;
      f.packing.template_number = 0;
      f.packing.number_of_values = present;
      f.packing.bits_per_value = 8;
      f.packing.reference_value = 1;
      for (uint32_t k = 0; k < present; ++k) f.data.push_back(static_cast<uint8_t>(k));
      f.bitmap = flags;
      auto v = f.unpack();
      ASSERT_TRUE(v.ok()) << v.error().debug();
      ASSERT_EQ(v->size(), points);
      uint32_t next = 0;
      for (uint32_t i = 0; i < points; ++i) {
        if (flags[i]) {
          ASSERT_EQ((*v)[i], static_cast<double>(static_cast<uint8_t>(next++)) + 1.0) << points << " " << i;
        } else {
          ASSERT_TRUE(std::isnan((*v)[i])) << points << " " << i;
        }
      }
    }
  }
}

TEST(Grib2BitUnpack, PresentFlagsAreCountedOverTheUsedBitsOnly) {
  const std::vector<uint8_t> bytes = {0xFF, 0x00, 0xF0, 0x0F, 0xAA, 0x55, 0x01, 0x80, 0xFF, 0x3C};
  for (uint64_t bits = 0; bits <= bytes.size() * 8; ++bits) {
    uint64_t want = 0;
    for (uint64_t i = 0; i < bits; ++i) want += (bytes[i / 8] >> (7 - i % 8)) & 1;
    EXPECT_EQ(grib::count_present(bytes, bits), want) << bits;
  }
}

}  // namespace
