// The soil and land-sea rules: the masked-field repair, SOILHGT, SOILM from soil water mass, the land-sea flag.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apps/brastel/rules_test_support.h"

namespace brastel {
namespace {

using namespace rules_testing;

// Checks the rules that repair masked soil and snow fields, derive terrain height and volumetric
// soil moisture, and turn a land-sea fraction into a flag. A test puts named fields at a level
// into a ConversionState, runs the full rule sequence with chosen source flags, and reads back the
// slabs and the named rule's outcome. The masked-field and land-sea rules depend on a source flag,
// while the SOILHGT and SOILM rules act on the fields alone. The SOILM rule also needs an entry in
// layer_depths under the field's own name, set before the rules run.
constexpr float kSoilNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RulesMaskedSurfaceFields, RepairsSoilAndSnowFields) {
  ConversionState state;
  // Soil temperature: huge magnitudes of either sign (and infinity) become the fill; no clipping.
  put(state, "ST000010", kSurface, {280.0f, 2.0e20f, -3.0e19f, kInf, kSoilNaN, 1.0e18f});
  // 0.9 is above the soil-moisture ceiling and must stay, since a temperature field is not
  // clipped.
  put(state, "ST100200", kSurface, {kMaskedValue, 0.9f});
  // Soil moisture: fill first, then the 0.468 ceiling.
  put(state, "SM000010", kSurface, {0.5f, 0.468f, 0.2f, kMaskedValue, 1.0e25f, kSoilNaN, 0.4680001f});
  put(state, "SM010200", kSurface, {0.47f, 0.3f});
  // Not one of the ten names: untouched.
  put(state, "SM200300", kSurface, {0.9f, 1.0e25f});
  // The same name as a repaired field but at another level, so its 1.0e25 has to stay.
  put(state, "ST000010", 50000.0f, {1.0e25f});
  // Snow differs from soil: a masked point becomes 0 and not the fill, because the later rules do
  // arithmetic on it.
  put(state, "SNOW", kSurface, {1.0e25f, 5.0f, -1.0e19f});
  put(state, "SNOWH", kSurface, {kMaskedValue, 0.1f});
  const std::vector<RuleOutcome> outcomes =
      run_rules(state, source_with({.masked_surface_fields = true}, "NCEP GFS Analysis"));
  const RuleOutcome& o = outcome_of(outcomes, "masked_surface_fields");

  // same_float lets the expected NaN match the stored NaN, which == would not. The level is a
  // parameter because ST000010 is checked at two levels.
  const auto expect_slab = [&](const char* name, float xlvl, std::vector<float> want) {
    SCOPED_TRACE(name);
    const std::vector<float>& got = slab_of(state, name, xlvl);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_float(want[i], got[i])) << i;
  };
  expect_slab("ST000010", kSurface, {280.0f, kMaskedValue, kMaskedValue, kMaskedValue, kSoilNaN, 1.0e18f});
  expect_slab("ST100200", kSurface, {kMaskedValue, 0.9f});
  expect_slab("SM000010", kSurface, {0.468f, 0.468f, 0.2f, kMaskedValue, kMaskedValue, kSoilNaN, 0.468f});
  expect_slab("SM010200", kSurface, {0.468f, 0.3f});
  expect_slab("SM200300", kSurface, {0.9f, 1.0e25f});
  expect_slab("ST000010", 50000.0f, {1.0e25f});
  // The snow runs through rules 9 and 10 unchanged (the flags are off); its zeroing happened here.
  expect_slab("SNOW", kSurface, {0.0f, 5.0f, 0.0f});
  expect_slab("SNOWH", kSurface, {0.0f, 0.1f});

  // Soil: three points in ST000010, one in ST100200 and two in SM000010; a point that already held
  // the fill counts too. Clipped: 0.5 and 0.4680001 in SM000010 and 0.47 in SM010200, while 0.468
  // itself is not above the ceiling. Snow: two points in SNOW and one in SNOWH. The total is 6 + 3
  // + 3 = 12.
  const uint64_t soil = 3 + 1 + 2, clipped = 2 + 1, snow = 2 + 1;
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "NCEP GFS Analysis writes the 2017 GFS masked-field convention");
  EXPECT_EQ(o.points, soil + clipped + snow);
  EXPECT_EQ(o.detail, fmt::format("{} soil points to the WPS fill, {} soil-moisture points clipped to 0.468, {} "
                                  "snow points to zero",
                                  soil, clipped, snow));
}

// ST000010 acts as the gate for the whole repair: when it is missing, the soil moisture and snow
// fields are left alone as well, even with the flag on.
TEST(RulesMaskedSurfaceFields, NotAppliedCasesChangeNothing) {
  struct Case {
    const char* name;
    bool flag;
    bool with_st000010;
    const char* basis;
  };
  const std::vector<Case> cases = {
      {"flag off", false, true, "ECMWF does not write the 2017 GFS masked-field convention"},
      {"no ST000010", true, false, "ECMWF selects the repair, but the file has no ST000010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    if (c.with_st000010) put(state, "ST000010", kSurface, {2.0e20f});
    // Both values would change if the repair ran: 0.9 to 0.468 and 2.0e20 to the fill.
    put(state, "SM000010", kSurface, {0.9f, 2.0e20f});
    put(state, "SNOWH", kSurface, {2.0e20f});
    const RuleOutcome o =
        outcome_of(run_rules(state, source_with({.masked_surface_fields = c.flag}, "ECMWF")), "masked_surface_fields");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, c.basis);
    EXPECT_EQ(o.points, 0u);
    EXPECT_EQ(o.detail, "");
    EXPECT_EQ(slab_of(state, "SM000010", kSurface), (std::vector<float>{0.9f, 2.0e20f}));
    EXPECT_EQ(slab_of(state, "SNOWH", kSurface), std::vector<float>{2.0e20f});
  }
}

TEST(RulesSoilhgtFromSoilgeo, DividesEveryPointByGravity) {
  // 981 gives about 100, and a negative geopotential gives a negative height. The fill is divided
  // too, ending near -1.02e29, so it is no longer the fill value afterwards; the SOILM rule, by
  // contrast, keeps it.
  const std::vector<float> soilgeo = {0.0f, 981.0f, 12345.6f, kMaskedValue, -50.0f};
  ConversionState state;
  put(state, "SOILGEO", kSurface, soilgeo);
  // Marks the source grid, so that the check on SOILHGT shows the new record inherits it.
  state.records.find("SOILGEO", kSurface)->grid.earth_radius_km = 6367.47f;
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "soilhgt_from_soilgeo");
  std::vector<OracleCase> cases;
  // The divisor is the 32-bit 9.81, the precision in which the result must match.
  for (float g : soilgeo) cases.push_back({"div", {g, 9.81f}});
  const auto expected = oracle(cases);
  const IntermediateRecord* hgt = state.records.find("SOILHGT", kSurface);
  // Has to stop the test on failure, since the lines below dereference the pointer.
  ASSERT_NE(hgt, nullptr);
  EXPECT_EQ(hgt->grid.earth_radius_km, 6367.47f);
  ASSERT_EQ(hgt->slab.size(), soilgeo.size());
  for (size_t i = 0; i < soilgeo.size(); ++i) EXPECT_TRUE(same_float(*expected[i], hgt->slab[i])) << i;
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "SOILGEO present without SOILHGT (not source-gated)");
  EXPECT_EQ(o.points, soilgeo.size());
  EXPECT_EQ(o.detail, "SOILHGT = SOILGEO / 9.81");
}

// One basis text covers both reasons for not applying, so the rows differ in their fields but not
// in the expected message.
TEST(RulesSoilhgtFromSoilgeo, NotAppliedCases) {
  struct Case {
    const char* name;
    bool soilgeo;
    bool soilhgt;
  };
  for (const Case& c : std::vector<Case>{{"decoded SOILHGT", true, true}, {"no SOILGEO", false, false},
                                         {"SOILHGT alone", false, true}}) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    if (c.soilgeo) put(state, "SOILGEO", kSurface, {981.0f});
    if (c.soilhgt) put(state, "SOILHGT", kSurface, {7.0f});
    put(state, "SOILGEO", 50000.0f, {981.0f});  // not at the surface
    const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "soilhgt_from_soilgeo");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, "SOILHGT already present, or no SOILGEO");
    if (c.soilhgt) {
      // Dividing 981 by 9.81 would give about 100, so 7 shows that a decoded height takes
      // precedence.
      EXPECT_EQ(slab_of(state, "SOILHGT", kSurface), std::vector<float>{7.0f});
    } else {
      EXPECT_EQ(state.records.find("SOILHGT", kSurface), nullptr);
    }
  }
}

TEST(RulesSoilmFromSoilWaterMass, DividesByWaterDensityAndThickness) {
  ConversionState state;
  // Over a layer 0.3 m thick, 30 becomes 30 / 300 = 0.1. The fill and NaN test the two special
  // paths: the fill is passed through undivided, and NaN stays NaN.
  const std::vector<float> shallow = {30.0f, kMaskedValue, 12.5f, kSoilNaN};
  // Over 1 m the results are 0.5 and 1.0. Both exceed 0.468 and stay so, because this rule does no
  // clipping.
  const std::vector<float> deep = {500.0f, 1000.0f};
  put(state, "SOILW010040", kSurface, shallow);
  put(state, "SOILW", kSurface, deep);
  put(state, "SOILW040100", kSurface, {9.0f});  // no depth pair: not a layer
  // Top and bottom of the layer in metres. The key is the full field name, and the target name
  // swaps SOILW for SOILM while keeping the digits, so a bare SOILW gives SOILM.
  state.layer_depths["SOILW010040"] = {0.1, 0.4};
  state.layer_depths["SOILW"] = {1.0, 2.0};
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "soilm_from_soil_water_mass");

  // The divisor is the 64-bit thickness times 1000, rounded once to 32 bits: (0.4 - 0.1) * 1000 is not 300.
  const float shallow_divisor = static_cast<float>((0.4 - 0.1) * 1000.0);
  // Both layers share one list: indexes 0 to 3 are the shallow points and 4 to 5 the deep ones,
  // which is why the deep checks start at expected[4].
  std::vector<OracleCase> cases;
  for (float v : shallow) cases.push_back({"div", {v, shallow_divisor}});
  for (float v : deep) cases.push_back({"div", {v, 1000.0f}});
  const auto expected = oracle(cases);
  const std::vector<float>& soilm_shallow = slab_of(state, "SOILM010040", kSurface);
  ASSERT_EQ(soilm_shallow.size(), shallow.size());
  EXPECT_TRUE(same_float(*expected[0], soilm_shallow[0]));
  EXPECT_NEAR(soilm_shallow[0], 0.1f, 1e-7f);
  // Not compared with oracle's quotient, since the fill must come through unchanged.
  EXPECT_TRUE(same_float(kMaskedValue, soilm_shallow[1]));
  EXPECT_TRUE(same_float(*expected[2], soilm_shallow[2]));
  EXPECT_TRUE(std::isnan(soilm_shallow[3]));
  const std::vector<float>& soilm_deep = slab_of(state, "SOILM", kSurface);
  ASSERT_EQ(soilm_deep.size(), deep.size());
  EXPECT_TRUE(same_float(*expected[4], soilm_deep[0]));
  EXPECT_TRUE(same_float(*expected[5], soilm_deep[1]));
  EXPECT_EQ(state.records.find("SOILM040100", kSurface), nullptr);

  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "SOILW mass-per-layer fields with depth bounds (not source-gated)");
  EXPECT_EQ(o.points, 3u + 2u);  // the masked point is not counted, the NaN is
  // Record-map order: "SOILW" sorts before "SOILW010040".
  EXPECT_EQ(o.detail, "SOILM = SOILW / (1000 * 1.0000 m); SOILM010040 = SOILW010040 / (1000 * 0.3000 m)");
}

// A layer with depth bounds is enough for the rule to report itself as applied, even if its target
// already exists and nothing is written. The decoded 0.25 stays; the computed value would be 20 /
// 100 = 0.2.
TEST(RulesSoilmFromSoilWaterMass, ExistingTargetPassesTheLayerOver) {
  ConversionState state;
  put(state, "SOILW000010", kSurface, {20.0f});
  put(state, "SOILM000010", kSurface, {0.25f});
  state.layer_depths["SOILW000010"] = {0.0, 0.1};
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "soilm_from_soil_water_mass");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "SOILW mass-per-layer fields with depth bounds (not source-gated)");
  EXPECT_EQ(o.points, 0u);
  EXPECT_EQ(o.detail, "");
  EXPECT_EQ(slab_of(state, "SOILM000010", kSurface), std::vector<float>{0.25f});
}

// Each row breaks one condition and meets the rest: the depth pair, the surface level or the SOILW
// prefix. The four-letter name checks that a name shorter than the prefix is not taken for a
// match.
TEST(RulesSoilmFromSoilWaterMass, NotAppliedWithoutADepthBoundedSurfaceLayer) {
  struct Case {
    const char* name;
    const char* field;
    float xlvl;
    bool depths;
  };
  const std::vector<Case> cases = {
      {"no depth pair", "SOILW000010", kSurface, false},
      {"not at the surface", "SOILW000010", 50000.0f, true},
      {"name shorter than the prefix", "SOIL", kSurface, true},
      {"other prefix", "SOILX000010", kSurface, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    put(state, c.field, c.xlvl, {20.0f});
    // Depths are stored even for names that do not match, so a missing pair cannot be what rejects
    // those rows.
    if (c.depths) state.layer_depths[c.field] = {0.0, 0.1};
    const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "soilm_from_soil_water_mass");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, "no SOILW layer with type-106 depth bounds was selected");
    EXPECT_EQ(o.points, 0u);
    EXPECT_EQ(state.records.size(), 1u);
  }
}

TEST(RulesLandseaFractionToFlag, ThresholdsAtOneHalf) {
  // The comparison is strict, so 0.5 becomes 0 and the value just above it becomes 1. NaN compares
  // false and the fill is negative, so both end as 0, and missing points turn into the same value
  // as a zero fraction.
  const std::vector<float> fraction = {0.0f, 1.0f, 0.5f, 0.5000001f, 0.25f, 0.9f, kSoilNaN, kMaskedValue, -0.0f};
  const std::vector<float> flag = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  ConversionState state;
  put(state, "LANDSEA", kSurface, fraction);
  const RuleOutcome o = outcome_of(run_rules(state, source_with({.landsea_fraction = true}, "ECMWF")),
                                   "landsea_fraction_to_flag");
  const std::vector<float>& got = slab_of(state, "LANDSEA", kSurface);
  ASSERT_EQ(got.size(), flag.size());
  for (size_t i = 0; i < flag.size(); ++i) EXPECT_TRUE(same_float(flag[i], got[i])) << i;
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "ECMWF publishes LANDSEA as a fraction");
  // Changed: 0.5, 0.5000001, 0.25, 0.9, NaN, the fill; -0 equals its new 0 and does not count.
  EXPECT_EQ(o.points, 6u);
  EXPECT_EQ(o.detail, "LANDSEA > 0.5 becomes 1, everything else 0");
}

// Running the conversion on values that are already 0 or 1 leaves them as they are, and the
// outcome still says applied, because points counts changes and not visits.
TEST(RulesLandseaFractionToFlag, AFlagFieldIsRewrittenWithZeroPoints) {
  ConversionState state;
  put(state, "LANDSEA", kSurface, {0.0f, 1.0f, 1.0f});
  const RuleOutcome o =
      outcome_of(run_rules(state, source_with({.landsea_fraction = true})), "landsea_fraction_to_flag");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.points, 0u);
  EXPECT_EQ(slab_of(state, "LANDSEA", kSurface), (std::vector<float>{0.0f, 1.0f, 1.0f}));
}

TEST(RulesLandseaFractionToFlag, NotAppliedCases) {
  struct Case {
    const char* name;
    bool flag;
    float xlvl;
    const char* basis;
  };
  const std::vector<Case> cases = {
      {"flag off", false, kSurface, "NCEP GFS Analysis already publishes LANDSEA as a flag"},
      {"no surface LANDSEA", true, 201300.0f, "NCEP GFS Analysis selects the conversion, but the file has no LANDSEA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    // The field sits at the level of the row, so the second case has a LANDSEA that is not at the
    // surface. Converted, the values would be 0 and 1.
    put(state, "LANDSEA", c.xlvl, {0.3f, 0.7f});
    const RuleOutcome o = outcome_of(
        run_rules(state, source_with({.landsea_fraction = c.flag}, "NCEP GFS Analysis")), "landsea_fraction_to_flag");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, c.basis);
    EXPECT_EQ(o.points, 0u);
    EXPECT_EQ(slab_of(state, "LANDSEA", c.xlvl), (std::vector<float>{0.3f, 0.7f}));
  }
}

}  // namespace
}  // namespace brastel
