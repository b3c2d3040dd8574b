// GRIB2 files written by ecCodes, decoded here and compared with ecCodes' own decode of the same file:
// every packing type ecCodes can write, with and without bitmaps, and every grid template with point
// placement.
#include <gtest/gtest.h>

#include <cmath>

#include "grib/grib2/parser.h"
#include "grib2_support.h"

namespace {

using grib2_test::EccPoint;

struct Case {
  const char* name;
  uint16_t packing_template;  // expected data representation template
  uint16_t grid_template;
  double coord_tolerance;     // degrees
  bool compare_coordinates;
  // A projected grid scanned in -j: ecCodes lists the coordinates in the order placed here (row 0 through
  // the first point) but pairs row j of its listing with the values of row nj - 1 - j. Such a case compares
  // the coordinates in order and the values with ecCodes' rows reversed.
  bool ecc_rows_reversed = false;
};

class Grib2EccTest : public ::testing::TestWithParam<Case> {};

TEST_P(Grib2EccTest, ValuesAndCoordinatesMatchEccodes) {
  const Case& c = GetParam();
  const std::string dir = grib2_test::ecc_fixture_dir();
  const std::string base = dir + "/" + c.name;
  ASSERT_TRUE(grib2_test::exists(base + ".grib2")) << "fixture not generated: " << base;
  const auto bytes = grib2_test::read_file(base + ".grib2");
  const auto ecc = grib2_test::read_ecc_points(base + ".txt");

  // Parsed as the converter parses a file, unpacked as it unpacks a field.
  auto fields = grib2_test::parse_views(bytes);
  ASSERT_TRUE(fields.ok()) << fields.error().debug();
  ASSERT_EQ(fields->size(), 1u);
  const grib::Grib2FieldView& f = (*fields)[0];
  EXPECT_EQ(f.packing.template_number, c.packing_template);
  EXPECT_EQ(f.grid.template_number, c.grid_template);

  grib::Grib2Unpacker unpacker;
  const grib2_test::Unpacked whole = grib2_test::unpack_view(unpacker, f);
  ASSERT_TRUE(whole.values) << whole.failure;
  const std::vector<double>* values = &*whole.values;
  // The block path, where it takes the field, and the owned record of the whole-file parse give the same.
  if (const auto blocks = grib2_test::unpack_view_blocks(unpacker, f)) {
    EXPECT_TRUE(grib2_test::same_unpacked(*blocks, whole)) << c.name << " " << blocks->failure;
  }
  auto owned = grib::parse_grib2_fields(bytes);
  ASSERT_TRUE(owned.ok()) << owned.error().debug();
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_TRUE(grib2_test::same_unpacked(grib2_test::unpacked((*owned)[0].unpack()), whole)) << c.name;
  ASSERT_EQ(values->size(), ecc.size());
  auto ecc_value_index = [&](size_t k) -> size_t {
    if (!c.ecc_rows_reversed) return k;
    const size_t ni = f.grid.ni, nj = f.grid.nj;
    return (nj - 1 - k / ni) * ni + k % ni;
  };
  size_t missing = 0;
  for (size_t i = 0; i < ecc.size(); ++i) {
    const double want = ecc[ecc_value_index(i)].value, got = (*values)[i];
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << " point " << i << " should be missing, got " << got;
      ++missing;
      continue;
    }
    // ecCodes evaluates the same scaling; only the rounding of the last bits may differ.
    ASSERT_NEAR(got, want, 1e-12 * std::fabs(want) + 1e-12) << c.name << " point " << i;
  }
  if (f.bitmap) {
    EXPECT_GT(missing, 0u) << "a bitmap fixture should have absent points";
  }

  if (!c.compare_coordinates) return;
  auto coords = f.grid.coordinates();
  ASSERT_TRUE(coords.ok()) << coords.error().debug();
  ASSERT_EQ(coords->lats.size(), ecc.size());
  double worst_lat = 0, worst_lon = 0;
  for (size_t i = 0; i < ecc.size(); ++i) {
    const double lat = coords->lats[i], lon = coords->lons[i];
    if (c.grid_template == 90 && ecc[i].lat == 0 && ecc[i].lon == 0) {
      // ecCodes writes points off the earth's disk as (0, 0); they have no place on the earth.
      EXPECT_TRUE(std::isnan(lat) && std::isnan(lon)) << c.name << " point " << i << " should be off the disk";
      continue;
    }
    ASSERT_FALSE(std::isnan(lat)) << c.name << " point " << i;
    worst_lat = std::max(worst_lat, std::fabs(lat - ecc[i].lat));
    // Near a pole the longitude is ill-defined.
    if (std::fabs(ecc[i].lat) < 89.999) worst_lon = std::max(worst_lon, grib2_test::lon_diff(lon, ecc[i].lon));
  }
  EXPECT_LT(worst_lat, c.coord_tolerance) << c.name;
  EXPECT_LT(worst_lon, c.coord_tolerance) << c.name;
}

// ecCodes 2.28 misplaces Lambert grids of the southern hemisphere (their first point lands near 43N), so
// those are checked by symmetry in grib2_grid_test instead.
// Tolerances: the regular grids agree to the printed digits; projected grids to well under a metre.
INSTANTIATE_TEST_SUITE_P(
    Packings, Grib2EccTest,
    ::testing::Values(Case{"simple16", 0, 0, 1e-9, true}, Case{"simple16_bitmap", 0, 0, 1e-9, true},
                      Case{"complex12", 2, 0, 1e-9, false}, Case{"complex12_bitmap", 2, 0, 1e-9, false},
                      Case{"spatial12", 3, 0, 1e-9, false}, Case{"spatial12_bitmap", 3, 0, 1e-9, false},
                      Case{"jpeg14", 40, 0, 1e-9, false}, Case{"jpeg14_bitmap", 40, 0, 1e-9, false},
                      Case{"ieee32", 4, 0, 1e-9, false}, Case{"ieee64", 4, 0, 1e-9, false},
                      Case{"ccsds2", 42, 0, 1e-9, false}, Case{"ccsds5", 42, 0, 1e-9, false},
                      Case{"ccsds8", 42, 0, 1e-9, false}, Case{"ccsds11", 42, 0, 1e-9, false},
                      Case{"ccsds12", 42, 0, 1e-9, false}, Case{"ccsds16", 42, 0, 1e-9, false},
                      Case{"ccsds17", 42, 0, 1e-9, false}, Case{"ccsds24", 42, 0, 1e-9, false},
                      Case{"ccsds12_bitmap", 42, 0, 1e-9, false}, Case{"constant", 0, 0, 1e-9, false}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Grids, Grib2EccTest,
    ::testing::Values(Case{"ll_global", 0, 0, 1e-9, true}, Case{"ll_north_up", 0, 0, 1e-9, true},
                      Case{"ll_westward", 0, 0, 1e-9, true}, Case{"rotated", 0, 1, 1e-5, true},
                      Case{"gaussian", 0, 40, 1e-6, true}, Case{"lambert", 0, 30, 1e-6, true},
                      Case{"lambert_north_down", 0, 30, 1e-6, true, true},
                      Case{"mercator", 0, 10, 1e-6, true}, Case{"mercator_j_down", 0, 10, 1e-6, true, true},
                      Case{"polar", 0, 20, 1e-6, true}, Case{"polar_j_down", 0, 20, 1e-6, true, true},
                      Case{"polar_south", 0, 20, 1e-6, true}, Case{"space_view", 0, 90, 1e-6, true},
                      Case{"reduced_gg", 0, 40, 1e-6, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Spherical-harmonic complex packing (5.51) carries only its first coefficient through this decoder, so
// an ecCodes-written spectral field is refused by count rather than decoded to wrong values.
TEST(Grib2EccSpectral, ComplexPackedSpectralFieldIsRefusedByCount) {
  const std::string base = grib2_test::ecc_fixture_dir() + "/spectral";
  const auto bytes = grib2_test::read_file(base + ".grib2");
  const auto ecc = grib2_test::read_ecc_points(base + ".txt");
  auto fields = grib::parse_grib2_fields(bytes);
  ASSERT_TRUE(fields.ok()) << fields.error().debug();
  const grib::Grib2Field& f = (*fields)[0];
  EXPECT_EQ(f.packing.template_number, 51);
  auto v = f.unpack();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().debug(), "Unpack(\"payload decoded 1 values without bitmap; grid declares " +
                                   std::to_string(ecc.size()) + "\")");
}

}  // namespace
