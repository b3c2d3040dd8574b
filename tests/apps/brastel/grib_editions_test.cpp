// The refusals known before a field is decoded: projected grids by their kind in either edition, and
// fields of more points than the decoder unpacks, up to and past the bound.
#include "apps/brastel/grib_editions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/brastel/vtable.h"
#include "grib/grib1.h"
#include "grib/grib2.h"

namespace brastel {
namespace {

// One row for a surface TT of either edition.
std::vector<VtableRow> rows() {
  // One row serves both editions: GRIB1 fields match on the leading parameter 11 and level type 1,
  // GRIB2 fields on the closing 0, 0, 0, 1 for discipline, category, number and surface type. The
  // helpers below set exactly these keys.
  auto parsed = parse_vtable_text("11|1|||TT|K|Temperature|0|0|0|1|\n", "vt");
  EXPECT_TRUE(parsed.ok());
  // A failed EXPECT does not leave the function, so the result is tested again before its value is
  // touched.
  return parsed.ok() ? parsed.value().rows : std::vector<VtableRow>{};
}

// Builds the least a GRIB2 field needs to match the row and returns the refusal, or nothing when
// the field may go on to decoding.
std::optional<std::string> grib2_refusal(uint16_t template_number, uint32_t ni, uint32_t nj) {
  grib::Grib2FieldView field;
  field.discipline = 0;
  field.product.parameter_category = 0;
  field.product.parameter_number = 0;
  field.product.first_surface_type = 1;
  field.grid.template_number = template_number;
  field.grid.ni = ni;
  field.grid.nj = nj;
  // The product is taken in 64 bits and then cut to the field's 32: 4000000000 x 3 is stored as
  // 3410065408. The size of 12000000000 expected in the message below can therefore only come from
  // ni and nj.
  field.grid.number_of_points = static_cast<uint32_t>(uint64_t{ni} * nj);
  const auto table = rows();
  const Selection s = Grib2Edition::select(table, field, 100.0, "in.grb2");
  // Without this check an unmatched field, which has no refusal either, could pass for an accepted
  // one.
  EXPECT_EQ(s.match.kind, FieldMatch::Kind::Selected);
  return s.refusal;
}

// Takes the variant itself, so that a test can hand over any of the grid structs directly.
std::optional<std::string> grib1_refusal(grib::Grib1Grid::Variant grid) {
  grib::Grib1MessageView message;
  message.pds.parameter = 11;
  message.pds.level_type = 1;
  // The grid section is optional in a GRIB1 message and has to exist before its grid is assigned.
  message.gds.emplace();
  message.gds->grid.value = std::move(grid);
  const auto table = rows();
  const Selection s = Grib1Edition::select(table, message, 100.0, "in.grb");
  EXPECT_EQ(s.match.kind, FieldMatch::Kind::Selected);
  return s.refusal;
}

// Shared ending of the refusals by grid kind; the refusals by size end differently.
const char* kUnwritable = ", which this tool does not write to the intermediate format";

TEST(GribEditions, ProjectedGrib2TemplatesAreRefusedByKindAndTheOthersGoOn) {
  struct Case {
    uint16_t template_number;
    const char* kind;  // nullptr: not refused before decoding
  };
  const Case cases[] = {
      {0, nullptr},
      {1, nullptr},  // rotated lat/lon: its points are checked once placed
      {40, nullptr},
      {10, "Mercator"},
      {20, "polar stereographic"},
      {30, "Lambert conformal"},
      {90, "space view perspective"},
  };
  for (const auto& c : cases) {
    // 16 x 31 is 496 points, far below the point bound, so a refusal here is due to the kind
    // alone. The unequal sides would show up swapped dimensions in the text.
    const auto refusal = grib2_refusal(c.template_number, 16, 31);
    if (!c.kind) {
      EXPECT_FALSE(refusal) << c.template_number << ": " << *refusal;
      continue;
    }
    // ASSERT rather than EXPECT, as the next statement dereferences the refusal.
    ASSERT_TRUE(refusal) << c.template_number;
    EXPECT_EQ(*refusal, "in.grb2: field TT is on a " + std::string(c.kind) +
                            " grid of 16 x 31 points (grid definition template 3." +
                            std::to_string(c.template_number) + ")" + kUnwritable);
  }
}

// The kind follows from the struct held in the variant, and the text quotes the data
// representation type where GRIB2 quotes its template number.
TEST(GribEditions, ProjectedGrib1GridsAreRefusedByKind) {
  grib::Grib1Grid::LambertConformal lambert;
  lambert.nx = 93;
  lambert.ny = 65;
  lambert.dx = lambert.dy = 20;  // metres: a spacing that would pass any lat/lon tolerance
  grib::Grib1Grid::PolarStereographic polar;
  polar.nx = 16;
  polar.ny = 31;
  polar.dx = polar.dy = 20;
  EXPECT_EQ(grib1_refusal(lambert), std::string("in.grb: field TT is on a Lambert conformal grid of 93 x 65 points "
                                                "(GRIB1 data representation type 3)") +
                                        kUnwritable);
  EXPECT_EQ(grib1_refusal(polar), std::string("in.grb: field TT is on a polar stereographic grid of 16 x 31 points "
                                              "(GRIB1 data representation type 5)") +
                                      kUnwritable);
}

// The bound is each decoder's own: 100000000 points for GRIB2, 99999999 for GRIB1; a field of exactly the
// bound is decoded.
TEST(GribEditions, FieldsOverTheDecodersPointBoundAreRefusedWithTheirSize) {
  // 10000 x 10000 meets the GRIB2 bound exactly and passes; one more row adds 10000 points and is
  // refused.
  EXPECT_FALSE(grib2_refusal(0, 10000, 10000));
  EXPECT_EQ(grib2_refusal(0, 10000, 10001),
            std::string("in.grb2: field TT has 100010000 points (10000 x 10001); brastel decodes at most 100000000 "
                        "points a field"));
  // Template 40 is accepted by kind, but the size check still applies to it.
  EXPECT_EQ(grib2_refusal(40, 14400, 7201),
            std::string("in.grb2: field TT has 103694400 points (14400 x 7201); brastel decodes at most 100000000 "
                        "points a field"));
  // Dimensions whose product passes 32 bits.
  EXPECT_EQ(grib2_refusal(0, 4000000000u, 3),
            std::string("in.grb2: field TT has 12000000000 points (4000000000 x 3); brastel decodes at most "
                        "100000000 points a field"));

  // With 16-bit lengths the largest product, 65535 x 65535 = 4294836225, still fits in 32 unsigned
  // bits, so GRIB1 has no counterpart to the case above.
  const auto latlon = [](uint16_t ni, uint16_t nj) {
    grib::Grib1Grid::LatLon g;
    g.ni = ni;
    g.nj = nj;
    return g;
  };
  grib::Grib1Grid::Gaussian gaussian;
  gaussian.ni = 14400;
  gaussian.nj = 7201;
  gaussian.n = 3600;
  // This is 9999 points under the GRIB1 bound. The next grid is one point over it, though GRIB2
  // accepts the same 10000 x 10000.
  EXPECT_FALSE(grib1_refusal(latlon(9999, 10000)));  // 99990000
  EXPECT_EQ(grib1_refusal(latlon(10000, 10000)),
            std::string("in.grb: field TT has 100000000 points (10000 x 10000); brastel decodes at most 99999999 "
                        "points a field"));
  EXPECT_EQ(grib1_refusal(gaussian),
            std::string("in.grb: field TT has 103694400 points (14400 x 7201); brastel decodes at most 99999999 "
                        "points a field"));
}

}  // namespace
}  // namespace brastel
