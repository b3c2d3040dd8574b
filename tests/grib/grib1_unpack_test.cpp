// GRIB1 simple unpacking on built messages: bit extraction at every width, the scaling, bitmaps, the
// refusals of the BDS checks and the point bound that keeps crafted headers from exhausting memory.
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "tests/grib/grib_test_util.h"

namespace grib {
namespace {

using grib_test::Grib1Builder;

class CollectSink final : public ValueSink {
 public:
  void take(const double* values, size_t n) override { got.insert(got.end(), values, values + n); }
  std::vector<double> got;
};

Grib1Message parse_one(const Grib1Builder& b) {
  std::vector<std::string> warnings;
  auto parsed = parse_grib1_messages(b.build(), &warnings);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().debug());
  EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
  if (!parsed.ok()) return {};
  return parsed->front();
}

Grib1Builder grid_builder(uint16_t ni, uint16_t nj, int decimal = 0) {
  Grib1Builder b;
  b.pds = Grib1Builder::make_pds(true, false, decimal);
  b.gds = Grib1Builder::make_latlon_gds(ni, nj, 0, 0, -(nj - 1) * 1000, (ni - 1) * 1000, 1000, 1000, 0);
  return b;
}

// Every width from 1 to 32 bits, values spread over the whole range of the width, so that every
// alignment of a value across octet boundaries occurs; with E = 0, R = 0, D = 0 the values are X.
TEST(Grib1Unpack, EveryWidthDecodesItsIntegersExactly) {
  std::mt19937_64 rng(7);
  for (unsigned w = 1; w <= 32; ++w) {
    SCOPED_TRACE(w);
    std::vector<uint64_t> packed(23);
    const uint64_t max = (uint64_t{1} << w) - 1;
    for (auto& v : packed) v = rng() & max;
    packed[0] = max;
    packed[1] = 0;
    auto b = grid_builder(23, 1);
    b.bds = Grib1Builder::make_bds(packed, w, 0, grib_test::kIbmZero, (8 - (23 * w) % 8) % 8);
    const Grib1Message m = parse_one(b);
    auto values = m.unpack();
    ASSERT_TRUE(values.ok()) << values.error().debug();
    ASSERT_EQ(values->size(), packed.size());
    for (size_t k = 0; k < packed.size(); ++k) EXPECT_EQ((*values)[k], static_cast<double>(packed[k])) << k;
  }
}

// The one-pass unpacking into a reused buffer against the plain decoding it replaced: each value read bit
// by bit, scaled as (X x 2^E + R) x 10^-D, and placed on the point of the next set flag of the bitmap
// tested flag by flag. Point counts and bitmaps around the 64-bit words and the unpacker's blocks of 1024
// values, widths 1 to 32.
TEST(Grib1Unpack, OnePassIntoAReusedBufferAgreesWithBitByBitDecoding) {
  std::mt19937_64 rng(1919);
  const double e_scale = std::ldexp(1.0, -3), d_scale = 1.0 / 100.0, r = -1.5;
  std::vector<double> buffer(5000, 12345.0);  // larger and dirty: the unpacker must size and fill it
  for (const uint16_t points : {uint16_t{1}, uint16_t{7}, uint16_t{63}, uint16_t{64}, uint16_t{65}, uint16_t{127},
                                uint16_t{130}, uint16_t{1001}, uint16_t{1025}, uint16_t{2500}}) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      // pattern 0: no bitmap; 1: random flags; 2: whole words set and clear; 3: mostly clear;
      // 4: a bitmap shorter than the grid.
      std::vector<bool> flags;
      if (pattern != 0) {
        const size_t bits = pattern == 4 ? points / 2 + 1 : points;
        for (size_t i = 0; i < bits; ++i) {
          flags.push_back(pattern == 1 ? rng() % 2 == 1 : pattern == 2 ? (i / 64) % 2 == 0 : pattern == 3 ? i % 61 == 5 : rng() % 3 != 0);
        }
      }
      size_t present = pattern == 0 ? points : 0;
      for (bool f : flags) present += f;
      for (unsigned w = 1; w <= 32; w += (points > 100 ? 3 : 1)) {
        SCOPED_TRACE(std::to_string(points) + " points, pattern " + std::to_string(pattern) + ", width " + std::to_string(w));
        std::vector<uint64_t> packed(present);
        for (auto& v : packed) v = rng() & ((uint64_t{1} << w) - 1);
        Grib1Builder b;
        b.pds = Grib1Builder::make_pds(true, pattern != 0, 2);
        b.gds = Grib1Builder::make_latlon_gds(points, 1, 0, 0, 0, (points - 1) * 10, 10, 1000, 0);
        if (pattern != 0) b.bms = Grib1Builder::make_bms(flags);
        b.bds = Grib1Builder::make_bds(packed, w, -3, grib_test::kIbmMinusOneAndHalf, (8 - (present * w) % 8) % 8);
        const std::vector<uint8_t> bytes = b.build();
        auto view = parse_grib1_message(bytes, 0);
        ASSERT_TRUE(view.ok()) << view.error().debug();
        ASSERT_TRUE(unpack_grib1(*view, buffer).ok());
        ASSERT_EQ(buffer.size(), points);
        // The packed payload as the message carries it, read bit by bit.
        const std::span<const uint8_t> payload = view->bds.raw.subspan(11);
        auto bit = [&](uint64_t pos) { return (payload[pos / 8] >> (7 - pos % 8)) & 1; };
        uint64_t next = 0;
        for (size_t i = 0; i < points; ++i) {
          if (pattern != 0 && (i >= flags.size() || !flags[i])) {
            ASSERT_TRUE(std::isnan(buffer[i])) << i;
            continue;
          }
          uint64_t x = 0;
          for (unsigned k = 0; k < w; ++k) x = (x << 1) | bit(next * w + k);
          ++next;
          ASSERT_EQ(x, packed[next - 1]);
          ASSERT_EQ(buffer[i], (static_cast<double>(x) * e_scale + r) * d_scale) << i;
        }
        ASSERT_EQ(next, present);
        // Without a bitmap the same values come a block at a time; with one, the blocks leave it alone.
        CollectSink sink;
        auto taken = unpack_grib1_blocks(*view, sink);
        ASSERT_TRUE(taken.ok()) << taken.error().debug();
        ASSERT_EQ(*taken, pattern == 0);
        if (pattern == 0) {
          ASSERT_EQ(sink.got.size(), points);
          for (size_t i = 0; i < points; ++i) ASSERT_EQ(std::bit_cast<uint64_t>(sink.got[i]), std::bit_cast<uint64_t>(buffer[i])) << i;
        } else {
          ASSERT_TRUE(sink.got.empty());
        }
      }
    }
  }
}

TEST(Grib1Unpack, ScalingTable) {
  struct Case {
    uint64_t x;
    int binary_scale;
    const uint8_t* reference;
    int decimal_scale;
    double value;
  };
  const Case cases[] = {
      {3, -1, grib_test::kIbmMinusOneAndHalf, 1, 0.0},          // (1.5 - 1.5) / 10
      {5, 2, grib_test::kIbmOne, -1, 210.0},                     // (20 + 1) x 10
      {7, -3, grib_test::kIbmOne, 2, 0.01875},                   // (0.875 + 1) / 100
      {1, -20, grib_test::kIbmZero, 0, std::ldexp(1.0, -20)},    // E < 0 exactly
      {255, 10, grib_test::kIbmMinusOneAndHalf, 3, 261.1185},    // (261120 - 1.5) / 1000
  };
  for (const auto& c : cases) {
    auto b = grid_builder(1, 1, c.decimal_scale);
    b.bds = Grib1Builder::make_bds({c.x}, 8, c.binary_scale, c.reference);
    auto values = parse_one(b).unpack();
    ASSERT_TRUE(values.ok()) << values.error().debug();
    EXPECT_DOUBLE_EQ(values->at(0), c.value) << c.x << " " << c.binary_scale << " " << c.decimal_scale;
  }
}

TEST(Grib1Unpack, ConstantFieldIsReferenceTimesDecimalScale) {
  auto b = grid_builder(4, 3, 2);
  b.bds = Grib1Builder::make_bds({}, 0, 5, grib_test::kIbmMinusOneAndHalf);
  auto values = parse_one(b).unpack();
  ASSERT_TRUE(values.ok()) << values.error().debug();
  ASSERT_EQ(values->size(), 12u);
  for (double v : *values) EXPECT_EQ(v, -1.5 / 100.0);
}

// Encoders pad the 11-octet BDS of a constant field to an even 12 octets without declaring the pad
// octet as unused bits; the field still unpacks.
TEST(Grib1Unpack, ConstantFieldWithEvenLengthPaddingUnpacks) {
  auto b = grid_builder(4, 3, 1);
  b.bds = Grib1Builder::make_bds({}, 0, 5, grib_test::kIbmMinusOneAndHalf, 0, 0, 8);
  auto values = parse_one(b).unpack();
  ASSERT_TRUE(values.ok()) << values.error().debug();
  ASSERT_EQ(values->size(), 12u);
  for (double v : *values) EXPECT_EQ(v, -1.5 * (1.0 / 10.0));  // R x F_D, F_D the reciprocal of 10
}

TEST(Grib1Unpack, BitmapSpreadsValuesAndShortBitmapMeansAbsent) {
  struct Case {
    const char* name;
    std::vector<bool> present;
    std::vector<uint64_t> packed;
    std::vector<double> want;  // NaN = absent
  };
  const double nan = NAN;
  const std::vector<Case> cases = {
      {"full bitmap", {true, false, false, true, true, false}, {10, 20, 30}, {10, nan, nan, 20, 30, nan}},
      // Three bits in one octet: the three points beyond count as absent.
      {"bitmap shorter than the grid", {true, false, true}, {7, 9}, {7, nan, 9, nan, nan, nan}},
      {"all absent", {false, false, false, false, false, false}, {}, {nan, nan, nan, nan, nan, nan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = grid_builder(3, 2);
    b.pds = Grib1Builder::make_pds(true, true);
    b.bms = Grib1Builder::make_bms(c.present);
    b.bds = Grib1Builder::make_bds(c.packed, 8, 0, grib_test::kIbmZero);
    auto values = parse_one(b).unpack();
    ASSERT_TRUE(values.ok()) << values.error().debug();
    ASSERT_EQ(values->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan((*values)[i])) << i;
      } else {
        EXPECT_EQ((*values)[i], c.want[i]) << i;
      }
    }
  }
}

TEST(Grib1Unpack, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Grib1Builder&)> edit;
    std::string text;
  };
  const std::vector<uint64_t> six = {1, 2, 3, 4, 5, 6};
  const std::vector<Case> cases = {
      {"spherical harmonics", [&](auto& b) { b.bds = Grib1Builder::make_bds(six, 8, 0, grib_test::kIbmZero, 0, 0x80); },
       "Spherical harmonic data representation not supported"},
      {"second-order", [&](auto& b) { b.bds = Grib1Builder::make_bds(six, 8, 0, grib_test::kIbmZero, 0, 0x40); },
       "Complex/second-order packing not supported"},
      {"additional flags", [&](auto& b) { b.bds = Grib1Builder::make_bds(six, 8, 0, grib_test::kIbmZero, 0, 0x10); },
       "BDS additional-flags layout is not supported by the simple-packing decoder"},
      {"33 bits", [&](auto& b) { b.bds = Grib1Builder::make_bds(six, 33, 0, grib_test::kIbmZero, 2); },
       "BDS simple packing uses 33 bits per value; maximum supported width is 32"},
      {"unused bits beyond payload", [&](auto& b) { b.bds = Grib1Builder::make_bds({}, 8, 0, grib_test::kIbmZero, 5); },
       "BDS declares 5 unused trailing bits, but its payload contains only 0 bits"},
      // One 1-bit value in one octet: 7 spare bits that octet 4 does not declare.
      {"7 spare bits undeclared",
       [&](auto& b) {
         b = grid_builder(1, 1);
         b.bds = Grib1Builder::make_bds({1}, 1, 0, grib_test::kIbmZero, 0);
       },
       "BDS packed payload has 8 usable bits, but 1 values x 1 bits require 1"},
      {"predefined bitmap with payload",
       [&](auto& b) {
         b.pds = Grib1Builder::make_pds(true, true);
         b.bms = Grib1Builder::make_bms({}, 3);
         b.bds = Grib1Builder::make_bds(six, 8, 0, grib_test::kIbmZero);
       },
       "BDS packed payload has 48 usable bits, but 0 values x 8 bits require 0"},
      {"0x20 is ignored, but the budget is not",
       [&](auto& b) { b.bds = Grib1Builder::make_bds({1, 2, 3, 4, 5}, 8, 0, grib_test::kIbmZero, 0, 0x20); },
       "BDS packed payload has 40 usable bits, but 6 values x 8 bits require 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = grid_builder(3, 2);
    c.edit(b);
    const Grib1Message m = parse_one(b);
    auto values = m.unpack();
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().debug(), "Unpack(\"" + c.text + "\")");
    CollectSink sink;
    auto blocks = unpack_grib1_blocks(m.view(), sink);
    ASSERT_FALSE(blocks.ok());
    EXPECT_EQ(blocks.error().debug(), values.error().debug());
    EXPECT_TRUE(sink.got.empty());
  }
}

// The section parser guarantees the BDS copy matches its declared length; unpack checks it again.
TEST(Grib1Unpack, DefensiveBdsChecks) {
  auto b = grid_builder(3, 2);
  b.bds = Grib1Builder::make_bds({1, 2, 3, 4, 5, 6}, 8, 0, grib_test::kIbmZero);
  Grib1Message m = parse_one(b);
  Grib1Message longer = m;
  longer.bds.raw.push_back(0);
  auto e1 = longer.unpack();
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().message(), "Unpack error: BDS declares 17 bytes but decoder received 18");
  Grib1Message shorter = m;
  shorter.bds.raw.resize(10);
  auto e2 = shorter.unpack();
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().message(), "Unpack error: BDS too short: need at least 11 bytes");
  Grib1Message no_gds = m;
  no_gds.gds.reset();
  EXPECT_TRUE(no_gds.unpack().error().is_unpack());
}

// A projected grid without columns has no points: an empty point list and an empty bit budget.
TEST(Grib1Unpack, EmptyLambertGridHasAnEmptyBudget) {
  Grib1Builder b;
  b.pds = Grib1Builder::make_pds(true, false);
  b.gds = Grib1Builder::make_latlon_gds(0, 5, 30000, -100000, 0, 0, 0, 0, 0x40, 3);
  b.gds->resize(40);
  grib_test::put_u24(*b.gds, 0, 40);
  b.bds = Grib1Builder::make_bds({}, 8, 0, grib_test::kIbmZero);
  Grib1Message m = parse_one(b);
  ASSERT_TRUE(std::holds_alternative<Grib1LambertConformal>(m.gds->grid.value));
  auto values = m.unpack();
  ASSERT_TRUE(values.ok()) << values.error().debug();
  EXPECT_TRUE(values->empty());
  auto points = m.coordinates();
  ASSERT_TRUE(points.ok()) << points.error().debug();
  EXPECT_TRUE(points->empty());
  b.bds = Grib1Builder::make_bds({42}, 8, 0, grib_test::kIbmZero);
  auto refused = parse_one(b).unpack();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "BDS packed payload has 8 usable bits, but 0 values x 8 bits require 0");
}

// 65535 x 65535 points of a constant field need no payload at all; the point bound refuses the grid
// before anything is allocated for it, for values and coordinates alike.
TEST(Grib1Unpack, HugeGridIsRefusedBeforeAllocation) {
  Grib1Builder b;
  b.pds = Grib1Builder::make_pds(true, false);
  b.gds = Grib1Builder::make_latlon_gds(65535, 65535, 90000, 0, -90000, 359000, 65535, 65535, 0);
  b.bds = Grib1Builder::make_bds({}, 0, 0, grib_test::kIbmOne);
  const Grib1Message m = parse_one(b);
  auto values = m.unpack();
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(),
            "Unpack error: GRIB1 grid declares 4294836225 points; at most 99999999 points per message are supported");
  auto points = m.coordinates();
  ASSERT_FALSE(points.ok());
  EXPECT_TRUE(points.error().is_unpack());
  EXPECT_NE(points.error().text().find("at most 99999999 points"), std::string::npos) << points.error().text();
  // The bound itself is inclusive.
  Grib1Grid at_bound{Grib1LatLon{}};
  std::get<Grib1LatLon>(at_bound.value).ni = 10000;
  std::get<Grib1LatLon>(at_bound.value).nj = 9999;
  EXPECT_TRUE(detail::grib1_bounded_point_count(at_bound).ok());
}

}  // namespace
}  // namespace grib
