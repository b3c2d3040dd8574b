// Damaged copies of ecCodes-written messages: whatever the damage, parsing, unpacking and placement
// return either a consistent result or an error with its text, and never read or allocate beyond what the
// input allows (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <random>

#include "grib/grib2/parser.h"
#include "grib2_support.h"

namespace {

void check_consistent(const std::vector<uint8_t>& bytes) {
  auto fields = grib::parse_grib2_fields(bytes);
  // The converter's parse, message by message, accepts and refuses what the whole-file parse does, with its
  // text; its unpacking of each field, whole or a block at a time, gives the values or failure the owned
  // record gives.
  auto views = grib2_test::parse_views(bytes);
  ASSERT_EQ(views.ok(), fields.ok());
  if (!fields.ok()) {
    ASSERT_TRUE(fields.error().is_parse()) << fields.error().debug();
    ASSERT_FALSE(fields.error().text().empty());
    ASSERT_EQ(views.error().debug(), fields.error().debug());
    return;
  }
  ASSERT_EQ(views->size(), fields->size());
  grib::Grib2Unpacker unpacker;
  for (size_t k = 0; k < fields->size(); ++k) {
    const grib::Grib2Field& f = (*fields)[k];
    const grib2_test::Unpacked owned = grib2_test::unpacked(f.unpack());
    const grib2_test::Unpacked whole = grib2_test::unpack_view(unpacker, (*views)[k]);
    ASSERT_TRUE(grib2_test::same_unpacked(whole, owned)) << whole.failure << " / " << owned.failure;
    if (const auto blocks = grib2_test::unpack_view_blocks(unpacker, (*views)[k])) {
      ASSERT_TRUE(grib2_test::same_unpacked(*blocks, owned)) << blocks->failure << " / " << owned.failure;
    }
    auto v = f.unpack();
    if (v.ok()) {
      // Every accepted field yields one value per point of its grid: the declared count when it is in range,
      // else the count the grid's shape gives.
      uint64_t points = f.grid.number_of_points;
      if (points < 1 || points > 99'999'999) {
        points = 0;
        if (f.grid.reduced) {
          for (uint32_t n : f.grid.pl.value_or(std::vector<uint32_t>{})) points += n;
        } else {
          points = uint64_t{f.grid.ni} * f.grid.nj;
        }
      }
      ASSERT_EQ(v->size(), points);
    } else {
      ASSERT_FALSE(v.error().message().empty());
    }
    auto c = f.grid.coordinates();
    if (c.ok()) {
      ASSERT_EQ(c->lats.size(), c->lons.size());
    } else {
      ASSERT_FALSE(c.error().message().empty());
    }
  }
}

TEST(Grib2Mutation, DamagedMessagesFailCleanly) {
  const std::string dir = grib2_test::ecc_fixture_dir();
  std::mt19937 rng(20240301);
  for (const char* name : {"simple16_bitmap", "complex12_bitmap", "spatial12", "jpeg14", "ccsds12", "ccsds24", "ieee32",
                           "rotated", "lambert", "space_view", "reduced_gg"}) {
    const auto original = grib2_test::read_file(dir + "/" + name + ".grib2");
    ASSERT_FALSE(original.empty()) << name;
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> b = original;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // Damage concentrates on the section headers and templates, where the counts live.
        const size_t limit = std::min<size_t>(b.size(), rng() % 2 ? 200 : b.size());
        const size_t at = rng() % limit;
        switch (rng() % 3) {
          case 0: b[at] = static_cast<uint8_t>(rng()); break;
          case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          default: b[at] = rng() % 2 ? 0xFF : 0x00; break;
        }
      }
      check_consistent(b);
      if (HasFatalFailure()) {
        FAIL() << name << " round " << round;
      }
    }
  }
}

}  // namespace
