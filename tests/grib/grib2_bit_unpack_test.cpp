// The word-at-a-time bit unpacker and its per-width 32-bit form against a naive bit-by-bit reader, over
// every width from 1 to 64 (1 to 32), start positions inside an octet and payload sizes around the word
// boundaries where the careful tail takes over; the blocked scaling against one value at a time; and the
// placement of values through a packed bitmap against a flag-by-flag placement.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "grib/bit_unpack.h"
#include "grib/bitmap.h"
#include "grib/scaling.h"
#include "grib/grib2.h"
#include "grib/grib2/unpack.h"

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
        grib::detail::unpack_bits(bytes.data(), bytes.size(), start, width, count,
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

// The per-width 32-bit unpacker: eight fields at a time while the group's last load lies inside the
// payload, then the tail; counts that stop short of the payload's end and ones that reach it, starts at
// every bit of an octet.
TEST(Grib2BitUnpack, FixedWidthUnpackerAgreesWithABitByBitReader) {
  std::mt19937_64 rng(23);
  for (size_t size : {1u, 3u, 8u, 9u, 16u, 17u, 33u, 64u, 65u, 255u, 257u, 1003u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (unsigned width = 1; width <= 32; ++width) {
      for (uint64_t start : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 24u}) {
        const uint64_t total = uint64_t{size} * 8;
        if (start + width > total) continue;
        const uint64_t fit = (total - start) / width;
        for (uint64_t count : {fit, fit - fit / 3, fit > 9 ? uint64_t{9} : fit}) {
          // A guard after the fields: nothing past out[count) is written.
          std::vector<uint32_t> got(count + 1, 0xA5A5A5A5u);
          grib::detail::unpack_bits_u32(bytes.data(), bytes.size(), start, width, count, got.data());
          for (uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(got[i], naive_field(bytes, start + i * width, width))
                << "size " << size << " width " << width << " start " << start << " count " << count << " field " << i;
          }
          ASSERT_EQ(got[count], 0xA5A5A5A5u) << "size " << size << " width " << width << " count " << count;
        }
      }
    }
  }
}

// The blocked scaling against Scaling::apply one value at a time, bit for bit: integers up to each
// width's largest (32 bits included), block lengths with and without a tail, scalings that round.
TEST(Grib2BitUnpack, BlockedScalingIsBitIdenticalToScalingOneValueAtATime) {
  std::mt19937_64 rng(29);
  const grib::detail::Scaling scalings[] = {{0.0, 1.0, 1.0}, {-273.15f, 0.125, 0.01}, {1.0e5, 1.0 / 1024, 1.0e-3},
                                            {-3.3e-7, 4096.0, 1.0e2}};
  for (unsigned bits = 1; bits <= 32; ++bits) {
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 64u, 1023u}) {
      std::vector<uint32_t> in(n);
      const uint64_t top = (uint64_t{1} << bits) - 1;
      for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint32_t>(i % 3 == 0 ? top - i % 2 : rng() & top);
      for (const auto& s : scalings) {
        std::vector<double> got(n + 1, -1.0);
        grib::detail::scale_u32(in.data(), n, bits, s, got.data());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(s.apply(static_cast<double>(in[i]))))
              << "bits " << bits << " n " << n << " i " << i << " value " << in[i];
        }
        ASSERT_EQ(got[n], -1.0);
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
    EXPECT_EQ(grib::detail::count_present(bytes, bits), want) << bits;
  }
}

}  // namespace
