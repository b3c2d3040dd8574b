// The rule driver (order, outcome shape, every known map source) and the moisture and height rules.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/worker_pool.h"
#include "tests/apps/brastel/rules_test_support.h"

namespace brastel {
namespace {

using namespace rules_testing;

// NaN never compares equal to itself, so points fed with this value are checked with same_float or
// std::isnan rather than EXPECT_EQ.
constexpr float kMoistureNaN = std::numeric_limits<float>::quiet_NaN();

// The order is part of the contract. The first test matches outcomes to this list by index and
// keeps a parallel list of basis texts, so a new or moved rule must change both, along with the
// index 1 special case for the RH conversion.
const std::vector<std::string> kRuleOrder = {
    "hgt_from_geopt",        "rh_over_ice_to_liquid", "surface_rh_from_dewpoint",       "masked_surface_fields",
    "soilhgt_from_soilgeo",  "soilm_from_soil_water_mass", "snow_from_snow_ec",         "landsea_fraction_to_flag",
    "snow_water_equivalent_doubling", "snowh_from_snow", "nearest_neighbour_pressure_twins",
};

// Records no rule reads: every outcome but the gated RH conversion is not applied, with its own basis.
TEST(RulesDriver, EveryKnownSourceGivesElevenOutcomesInOrderOnUnrelatedRecords) {
  for (const MapSource& source : KNOWN_MAP_SOURCES) {
    SCOPED_TRACE(std::string(source.label));
    ConversionState state;
    put(state, "UU", 50000.0f, {1.0f, 2.0f});
    put(state, "VV", 50000.0f, {3.0f, 4.0f});
    const std::vector<RuleOutcome> outcomes = run_rules(state, source);
    ASSERT_EQ(outcomes.size(), kRuleOrder.size());
    const std::string h(source.header_text);
    // One basis text per rule, in kRuleOrder order. Four rules have two texts, since a source may
    // select the rule while the file lacks its input, or may not select it at all. Entry 1 is read
    // only for sources with rh_over_ice off, because the loop below handles the other case itself.
    const std::vector<std::string> not_applied_basis = {
        "no GEOPT level lacks an HGT",
        h + " does not report RH over ice",
        "no surface RH, and no TT/DEWPT pair to build one from",
        source.masked_surface_fields ? h + " selects the repair, but the file has no ST000010"
                                     : h + " does not write the 2017 GFS masked-field convention",
        "SOILHGT already present, or no SOILGEO",
        "no SOILW layer with type-106 depth bounds was selected",
        "no SNOW_EC in the file",
        source.landsea_fraction ? h + " selects the conversion, but the file has no LANDSEA"
                                : h + " already publishes LANDSEA as a flag",
        source.swe_doubling ? h + " selects the doubling, but the file has no SNOW"
                            : h + " publishes snow water equivalent unhalved",
        "no SNOW to derive a depth from",
        source.pressure_twins ? h + " selects the twins, but the file has neither PMAXW nor PTROP"
                              : "rrpr.F duplicates these only for NCEP GFS, not " + h,
    };
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(kRuleOrder[i]);
      EXPECT_EQ(outcomes[i].rule, kRuleOrder[i]);
      // For this rule, applied means that the source selects the conversion, not that any value
      // changed. With no RH in the state it still reports applied, with 0 points on 0 levels.
      if (i == 1 && source.rh_over_ice) {
        EXPECT_TRUE(outcomes[i].applied);
        EXPECT_EQ(outcomes[i].basis, h + " reports pressure-level RH over ice");
        EXPECT_EQ(outcomes[i].points, 0u);
        EXPECT_EQ(outcomes[i].detail, "Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on 0 levels");
        continue;
      }
      EXPECT_FALSE(outcomes[i].applied);
      EXPECT_EQ(outcomes[i].basis, not_applied_basis[i]);
      EXPECT_EQ(outcomes[i].points, 0u);
      EXPECT_EQ(outcomes[i].detail, "");
    }
    // UU and VV go in and two records come out, so no rule may create a record from unrelated
    // input.
    EXPECT_EQ(state.records.size(), 2u);
  }
}

TEST(RulesDriver, AppendsToTheGivenList) {
  ConversionState state;
  std::vector<RuleOutcome> outcomes(1);
  outcomes[0].rule = "earlier";
  // Calls the driver directly to hand it a list that already holds an entry. The result must be 1
  // + 11 = 12 outcomes with the earlier one still first, so the driver may not clear or reorder
  // what it is given.
  apply_map_source_rules(state, source_with({}), outcomes);
  ASSERT_EQ(outcomes.size(), 12u);
  EXPECT_EQ(outcomes[0].rule, "earlier");
  EXPECT_EQ(outcomes[1].rule, kRuleOrder[0]);
}

TEST(RulesHgtFromGeopt, CreatesHgtOnlyWhereMissing) {
  ConversionState state;
  // The masked value and the NaN are deliberate: the rule divides them like ordinary points and
  // counts them, which is why 4 points are expected. The first value gives 55000 / 9.81, about
  // 5606.5.
  const std::vector<float> geopt500 = {55000.0f, 54321.5f, kMaskedValue, kMoistureNaN};
  put(state, "GEOPT", 50000.0f, geopt500);
  put(state, "GEOPT", 85000.0f, {14000.0f, 14100.0f, 14200.0f, 14300.0f});
  put(state, "HGT", 85000.0f, {1.0f, 2.0f, 3.0f, 4.0f});
  // Marks the source grid with a distinctive latitude, so that the check further down proves the
  // new HGT takes its grid from the GEOPT record and not from defaults.
  state.records.find("GEOPT", 50000.0f)->grid.startlat = 33.5f;
  const std::vector<RuleOutcome> outcomes = run_rules(state, source_with({}));
  const RuleOutcome& o = outcome_of(outcomes, "hgt_from_geopt");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "GEOPT present without HGT (not source-gated)");
  EXPECT_EQ(o.points, 4u);
  EXPECT_EQ(o.detail, "HGT = GEOPT / 9.81 on 1 levels");

  // The reference performs the same division on the same float inputs, so the results can be held
  // to same_float instead of a tolerance.
  std::vector<OracleCase> cases;
  for (float g : geopt500) cases.push_back({"div", {g, 9.81f}});
  const auto expected = oracle(cases);
  const IntermediateRecord* hgt = state.records.find("HGT", 50000.0f);
  ASSERT_NE(hgt, nullptr);
  EXPECT_EQ(hgt->field, "HGT");
  EXPECT_EQ(hgt->xlvl, 50000.0f);
  EXPECT_EQ(hgt->grid.startlat, 33.5f);
  ASSERT_EQ(hgt->slab.size(), geopt500.size());
  for (size_t i = 0; i < geopt500.size(); ++i) EXPECT_TRUE(same_float(*expected[i], hgt->slab[i])) << i;
  // An HGT that came with the file wins over a derived one: 14000 / 9.81 would be about 1427, yet
  // the stored 1 must survive.
  EXPECT_EQ(slab_of(state, "HGT", 85000.0f), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  // Three records were put in and only the 50000 level gained one.
  EXPECT_EQ(state.records.size(), 4u);
}

// The levels have different lengths, so the 5 points can only be the sum 2 + 3 over both levels,
// not a level count times one size.
TEST(RulesHgtFromGeopt, CountsEveryCreatedLevel) {
  ConversionState state;
  put(state, "GEOPT", 30000.0f, {9000.0f, 9100.0f});
  put(state, "GEOPT", 70000.0f, {30000.0f, 30100.0f, 30200.0f});
  // Kept as a copy because the list returned by run_rules is a temporary that ends with this
  // statement. Tests that bind a reference first store the list in a named variable.
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "hgt_from_geopt");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.points, 5u);
  EXPECT_EQ(o.detail, "HGT = GEOPT / 9.81 on 2 levels");
  EXPECT_NE(state.records.find("HGT", 30000.0f), nullptr);
  EXPECT_NE(state.records.find("HGT", 70000.0f), nullptr);
}

TEST(RulesHgtFromGeopt, NotAppliedWhenEveryGeoptLevelHasHgt) {
  ConversionState state;
  put(state, "GEOPT", 50000.0f, {55000.0f});
  // 7 is far from 55000 / 9.81, so an overwrite would show.
  put(state, "HGT", 50000.0f, {7.0f});
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "hgt_from_geopt");
  EXPECT_FALSE(o.applied);
  EXPECT_EQ(o.basis, "no GEOPT level lacks an HGT");
  EXPECT_EQ(slab_of(state, "HGT", 50000.0f), std::vector<float>{7.0f});
}

// Temperatures across both thresholds, with the expected RH from the numpy float32 reference.
TEST(RulesRhOverIceToLiquid, ConvertsAtAndBelowFreezingMatchingTheReference) {
  // The values straddle 253.15 K and 273.15 K, the -20 C and 0 C ends of the blend, by 0.01 K on
  // each side. NaN and a very cold 150 K paired with a masked RH check that odd input takes the
  // same arithmetic path as ordinary points.
  const std::vector<float> temps = {200.0f,   240.0f,   253.14f,  253.15f, 253.16f, 260.0f,   263.15f,
                                    270.5f,   273.14f,  273.15f,  273.16f, 280.0f,  kMoistureNaN,     150.0f};
  const std::vector<float> rh = {50.0f, 60.0f, 70.0f, 80.0f, 90.0f, 100.0f, 75.5f,
                                 40.0f, 33.0f, 77.7f, 88.0f, 20.0f, 55.0f,  kMaskedValue};
  ConversionState state;
  put(state, "TT", 50000.0f, temps);
  put(state, "RH", 50000.0f, rh);
  const std::vector<RuleOutcome> outcomes = run_rules(state, source_with({.rh_over_ice = true}, "ECMWF"));
  const RuleOutcome& o = outcome_of(outcomes, "rh_over_ice_to_liquid");

  std::vector<OracleCase> cases;
  for (size_t i = 0; i < temps.size(); ++i) cases.push_back({"rh_ice", {temps[i], rh[i]}});
  const auto expected = oracle(cases);
  const std::vector<float>& got = slab_of(state, "RH", 50000.0f);
  ASSERT_EQ(got.size(), rh.size());
  uint64_t converted = 0;
  for (size_t i = 0; i < rh.size(); ++i) {
    SCOPED_TRACE(fmt::format("T = {}", temps[i]));
    // An empty reference result means that the temperature is above freezing, and the RH must then
    // come back untouched. A present result counts as converted even when it is NaN.
    if (expected[i]) {
      ++converted;
      EXPECT_TRUE(same_float(*expected[i], got[i]));
    } else {
      EXPECT_TRUE(same_float(rh[i], got[i]));
    }
  }
  // Only 273.16 K and 280 K lie above freezing; 273.15 K itself is converted by a factor of exactly 1.
  EXPECT_EQ(converted, temps.size() - 2);
  EXPECT_TRUE(same_float(77.7f, got[9]));
  EXPECT_TRUE(same_float(88.0f, got[10]));
  // A NaN temperature is not treated as above freezing: its RH of 55 becomes NaN and the point is
  // included in the converted count.
  EXPECT_TRUE(std::isnan(got[12]));
  // Over-ice RH at -20 C is about 82 % of the over-liquid value (Murphy-Koop against Bolton).
  EXPECT_NEAR(got[3] / 80.0f, 0.821f, 0.005f);
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "ECMWF reports pressure-level RH over ice");
  EXPECT_EQ(o.points, converted);
  EXPECT_EQ(o.detail, "Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on 1 levels");
}

// A field of `n` points with repeats, both zeros, NaNs of several payloads and temperatures above
// freezing: every point must be the per-point product, however many distinct temperatures share the rule's
// per-value slots.
void expect_per_point_products(uint32_t n) {
  SCOPED_TRACE(n);
  std::vector<float> temps;
  for (uint32_t k = 0; k < n; ++k) {
    // Seven patterns are interleaved so that even short fields mix them. Case 0 runs from 200 K to
    // just under 290 K and so crosses freezing. The zeros in case 2 compare equal but differ in
    // bits, which matters to a rule that shares work between equal temperatures. The default case
    // sits one float above or below 253.15 K, where the blend starts.
    switch (k % 7) {
      case 0: temps.push_back(200.0f + 0.01f * static_cast<float>(k % 9000)); break;  // repeats
      case 1: temps.push_back(150.0f + 1e-4f * static_cast<float>(k)); break;         // nearly all distinct
      case 2: temps.push_back(k % 2 ? 0.0f : -0.0f); break;
      // 0x7FC00000 is the bit pattern of a quiet NaN, and the low bits vary its payload from 0 to
      // 4. NaNs with different bits must not disturb the results of neighbouring points.
      case 3: temps.push_back(std::bit_cast<float>(0x7FC00000u | (k % 5)) * (k % 3 ? 1.0f : -1.0f)); break;
      case 4: temps.push_back(273.15f + 0.02f * static_cast<float>(k % 100)); break;  // at and above freezing
      default: temps.push_back(std::nextafter(253.15f, static_cast<float>(k % 2 ? 300 : 0))); break;
    }
  }
  std::vector<float> rh(temps.size());
  // RH repeats every 997 points, out of step with the cycle of seven temperature patterns, so one
  // temperature meets many RH values. A product reused in place of a factor would then be caught.
  for (size_t k = 0; k < rh.size(); ++k) rh[k] = 1.0f + static_cast<float>(k % 997) * 0.1f;
  ConversionState state;
  put(state, "TT", 70000.0f, temps);
  put(state, "RH", 70000.0f, rh);
  const std::vector<RuleOutcome> outcomes = run_rules(state, source_with({.rh_over_ice = true}, "ECMWF"));
  const RuleOutcome& o = outcome_of(outcomes, "rh_over_ice_to_liquid");
  const std::vector<float> got = slab_of(state, "RH", 70000.0f);
  ASSERT_EQ(got.size(), rh.size());
  uint64_t converted = 0, mismatches = 0;
  for (size_t k = 0; k < rh.size(); ++k) {
    // The factor is computed afresh for each point with the rule's own arithmetic. This isolates
    // the sharing of values inside the rule; the arithmetic itself is checked against the
    // reference in the previous test.
    const std::optional<float> factor = rule_arithmetic::rh_over_ice_to_liquid_factor(temps[k]);
    const float want = factor ? *factor * rh[k] : rh[k];
    converted += factor.has_value();
    if (!same_float(want, got[k])) {
      // Only the first five mismatches are printed, as bits, to keep a broken run of 300000 points
      // readable. The total is still asserted after the loop.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "point " << k << " T bits " << bits(temps[k]) << ": " << bits(got[k]) << " != " << bits(want);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(o.points, converted);
  // Seven points are the least that hold each pattern. Point 4 is then 273.15 + 0.08 = 273.23 K,
  // the first one above freezing; with 1, 2 or 3 points nothing stays unconverted and the second
  // check would fail.
  if (n >= 7) {
    EXPECT_GT(converted, 0u);
    EXPECT_LT(converted, rh.size());
  }
}

// Large enough that distinct temperatures share slots of the largest table.
TEST(RulesRhOverIceToLiquid, LargeFieldMatchesThePerPointFactorBitForBit) { expect_per_point_products(300000); }

// The table is sized to the field: small fields fill their few slots many times over.
TEST(RulesRhOverIceToLiquid, SmallFieldsMatchThePerPointFactorBitForBit) {
  for (uint32_t n : {1u, 2u, 3u, 7u, 17u, 1000u, 70001u}) expect_per_point_products(n);
}

// Levels spread over a pool, in runs of part of a level, give the records and the outcome of one thread:
// several levels of more than one run each, one of them not a whole number of runs, and one without a TT.
TEST(RulesRhOverIceToLiquid, EveryPoolGivesTheOneThreadProducts) {
  // The rule rewrites RH in place, so each run needs its own state. The data depends only on the
  // indices, which makes the states identical before the rules run.
  const auto make_state = [] {
    ConversionState state;
    for (int level = 0; level < 4; ++level) {
      // The lengths are 524288, 525288, 526288 and 527288, so the levels cannot all divide evenly
      // into equal runs.
      const size_t n = (size_t{1} << 18) * 2 + 1000 * static_cast<size_t>(level);
      std::vector<float> temps(n), rh(n);
      for (size_t k = 0; k < n; ++k) {
        // Temperatures cover 230 K to 279.99 K, on both sides of freezing. The offset of 131 per
        // level gives the same index different temperatures on different levels, so mixing up
        // levels would change the products.
        temps[k] = 230.0f + 0.01f * static_cast<float>((k * 7 + static_cast<size_t>(level) * 131) % 5000);
        rh[k] = 1.0f + static_cast<float>(k % 997) * 0.1f;
      }
      const float xlvl = 100000.0f - 10000.0f * static_cast<float>(level);
      // Level 2, at 80000, has RH but no TT. It must be passed over under each pool too, which
      // leaves the 3 levels expected in the detail text.
      if (level != 2) put(state, "TT", xlvl, temps);
      put(state, "RH", xlvl, rh);
    }
    return state;
  };
  const MapSource source = source_with({.rh_over_ice = true}, "ECMWF");
  ConversionState alone = make_state();
  // The baseline run gets no pool; the runs below must reproduce it.
  const std::vector<RuleOutcome> want = run_rules(alone, source);
  common::WorkerPool one(1), two(2), four(4);
  // The pool of one takes the pool argument without any parallel work, which helps to tell a fault
  // in splitting the levels from one in running them at the same time.
  for (common::WorkerPool* pool : {&one, &two, &four}) {
    SCOPED_TRACE(pool->size());
    ConversionState state = make_state();
    std::vector<RuleOutcome> got;
    apply_map_source_rules(state, source, got, pool);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rule, want[i].rule);
      EXPECT_EQ(got[i].applied, want[i].applied);
      EXPECT_EQ(got[i].points, want[i].points);
      EXPECT_EQ(got[i].detail, want[i].detail);
    }
    EXPECT_EQ(outcome_of(got, "rh_over_ice_to_liquid").detail,
              "Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on 3 levels");
    // Both record sets are walked in step, relying on the same iteration order. The check against
    // the end comes before the first use of a, so a surplus record fails the test instead of
    // reading past the end.
    auto a = alone.records.begin();
    for (auto b = state.records.begin(); b != state.records.end(); ++a, ++b) {
      ASSERT_NE(a, alone.records.end());
      EXPECT_EQ(a->first.field, b->first.field);
      const Slab& x = a->second.slab;
      const Slab& y = b->second.slab;
      ASSERT_EQ(x.size(), y.size());
      // Comparing bytes is stricter than comparing floats: a different zero sign or NaN payload
      // would also fail.
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << b->first.field << " " << b->first.xlvl;
    }
  }
}

// The optional separates "leave this RH alone" from "multiply by 1". At 273.15 K the factor is
// present and exactly 1, so the point counts as converted although its value stays the same. NaN
// also yields a present factor, itself NaN.
TEST(RulesRhOverIceToLiquid, FactorIsAbsentAboveFreezingAndOneAtFreezing) {
  EXPECT_FALSE(rule_arithmetic::rh_over_ice_to_liquid_factor(273.16f).has_value());
  ASSERT_TRUE(rule_arithmetic::rh_over_ice_to_liquid_factor(273.15f).has_value());
  EXPECT_EQ(*rule_arithmetic::rh_over_ice_to_liquid_factor(273.15f), 1.0f);
  ASSERT_TRUE(rule_arithmetic::rh_over_ice_to_liquid_factor(kMoistureNaN).has_value());
  EXPECT_TRUE(std::isnan(*rule_arithmetic::rh_over_ice_to_liquid_factor(kMoistureNaN)));
}

// A level without TT and one whose TT is on another grid are passed over; the others are converted, the
// surface included.
TEST(RulesRhOverIceToLiquid, PassesOverLevelsWithoutAMatchingTemperature) {
  ConversionState state;
  put(state, "RH", 30000.0f, {50.0f, 50.0f});  // no TT here
  put(state, "RH", 50000.0f, {50.0f, 50.0f});
  put(state, "TT", 50000.0f, {250.0f, 250.0f, 250.0f});  // three points against two
  put(state, "RH", 70000.0f, {60.0f, 60.0f});
  put(state, "TT", 70000.0f, {250.0f, 290.0f});
  put(state, "RH", kSurface, {70.0f, 70.0f});
  put(state, "TT", kSurface, {260.0f, 300.0f});
  put(state, "RH", 85000.0f, {80.0f});
  put(state, "TT", 85000.0f, {280.0f});  // above freezing: no point converted, the level does not count
  const std::vector<RuleOutcome> outcomes = run_rules(state, source_with({.rh_over_ice = true}));
  const auto expected = oracle({{"rh_ice", {250.0f, 60.0f}}, {"rh_ice", {260.0f, 70.0f}}});
  EXPECT_EQ(slab_of(state, "RH", 30000.0f), (std::vector<float>{50.0f, 50.0f}));
  // A size mismatch skips the whole level. The first two temperatures are cold enough to convert,
  // but pairing them with RH points from another grid would be meaningless.
  EXPECT_EQ(slab_of(state, "RH", 50000.0f), (std::vector<float>{50.0f, 50.0f}));
  EXPECT_TRUE(same_float(*expected[0], slab_of(state, "RH", 70000.0f)[0]));
  EXPECT_EQ(slab_of(state, "RH", 70000.0f)[1], 60.0f);
  EXPECT_TRUE(same_float(*expected[1], slab_of(state, "RH", kSurface)[0]));
  EXPECT_EQ(slab_of(state, "RH", kSurface)[1], 70.0f);
  EXPECT_EQ(slab_of(state, "RH", 85000.0f), std::vector<float>{80.0f});
  const RuleOutcome& o = outcome_of(outcomes, "rh_over_ice_to_liquid");
  // One point comes from 70000 and one from the surface; their second points, at 290 K and 300 K,
  // are above freezing. The level at 85000 has a matching TT but converts nothing, so it adds to
  // neither count.
  EXPECT_EQ(o.points, 2u);
  EXPECT_EQ(o.detail, "Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on 2 levels");
  // The decoded surface RH also stops the dew-point rule.
  const RuleOutcome& surface = outcome_of(outcomes, "surface_rh_from_dewpoint");
  EXPECT_FALSE(surface.applied);
  EXPECT_EQ(surface.basis, "the file carries surface RH");
}

// The 240 K point would be converted if the flag were on, so the unchanged 50 shows that the flag
// alone decides.
TEST(RulesRhOverIceToLiquid, FlagOffLeavesRhAlone) {
  ConversionState state;
  put(state, "RH", 50000.0f, {50.0f});
  put(state, "TT", 50000.0f, {240.0f});
  const RuleOutcome o = outcome_of(run_rules(state, source_with({}, "DWD Offenbach")), "rh_over_ice_to_liquid");
  EXPECT_FALSE(o.applied);
  EXPECT_EQ(o.basis, "DWD Offenbach does not report RH over ice");
  EXPECT_EQ(o.points, 0u);
  EXPECT_EQ(slab_of(state, "RH", 50000.0f), std::vector<float>{50.0f});
}

TEST(RulesSurfaceRhFromDewpoint, BuildsUnclampedRhMatchingTheReference) {
  // The pairs cover saturation (equal values), a dew point below and above the temperature, and
  // NaN or masked input. No pair is skipped: the last two go through the same formula, and the
  // point count includes them.
  const std::vector<float> tt = {300.0f, 300.0f, 280.0f, 253.15f, 273.15f, 290.0f, kMaskedValue};
  const std::vector<float> td = {300.0f, 290.0f, 285.0f, 250.0f, 273.15f, kMoistureNaN, 270.0f};
  ConversionState state;
  put(state, "TT", kSurface, tt);
  put(state, "DEWPT", kSurface, td);
  // Only the DEWPT grid is marked, so finding 0.125 on the new record proves that its grid comes
  // from DEWPT and not from TT.
  state.records.find("DEWPT", kSurface)->grid.deltalon = 0.125f;
  // The converted RH never sees the RH this rule creates, even with the over-ice flag on.
  const std::vector<RuleOutcome> outcomes = run_rules(state, source_with({.rh_over_ice = true}));
  std::vector<OracleCase> cases;
  for (size_t i = 0; i < tt.size(); ++i) cases.push_back({"rh_dew", {tt[i], td[i]}});
  const auto expected = oracle(cases);
  const IntermediateRecord* rh = state.records.find("RH", kSurface);
  ASSERT_NE(rh, nullptr);
  EXPECT_EQ(rh->grid.deltalon, 0.125f);
  ASSERT_EQ(rh->slab.size(), tt.size());
  for (size_t i = 0; i < tt.size(); ++i) EXPECT_TRUE(same_float(*expected[i], rh->slab[i])) << i;
  // Equal temperatures make the exponent exactly 0, so the result is exactly 100 and needs no
  // tolerance.
  EXPECT_EQ(rh->slab[0], 100.0f);
  EXPECT_GT(rh->slab[2], 100.0f);  // dew point above the temperature stays above 100
  const RuleOutcome& o = outcome_of(outcomes, "surface_rh_from_dewpoint");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "no surface RH in the file; surface TT and DEWPT present");
  EXPECT_EQ(o.points, tt.size());
  EXPECT_EQ(o.detail, "RH = exp(Lv/Rv * (1/T - 1/Td)) * 100, unclamped, as compute_rh_dewpt writes it");
  // The over-ice rule runs before this one and finds no RH yet. In the opposite order, the new RH
  // at 253.15 K would be scaled by about 0.82, although it was already built over liquid.
  EXPECT_EQ(outcome_of(outcomes, "rh_over_ice_to_liquid").points, 0u);
}

// In the first case a usable TT and DEWPT pair is present as well, so the basis shows that an
// existing surface RH takes precedence over building one.
TEST(RulesSurfaceRhFromDewpoint, NotAppliedCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> records;  // name and point count at the surface
    const char* basis;
  };
  const std::vector<Case> cases = {
      {"surface RH present", {{"RH", 2}, {"TT", 2}, {"DEWPT", 2}}, "the file carries surface RH"},
      {"no DEWPT", {{"TT", 2}}, "no surface RH, and no TT/DEWPT pair to build one from"},
      {"no TT", {{"DEWPT", 2}}, "no surface RH, and no TT/DEWPT pair to build one from"},
      {"grids differ", {{"TT", 2}, {"DEWPT", 3}}, "surface TT and DEWPT are on different grids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    for (const auto& [name, n] : c.records) put(state, name, kSurface, std::vector<float>(n, 280.0f));
    // TT and DEWPT at another level are no substitute for the surface pair.
    put(state, "TT", 50000.0f, {250.0f, 250.0f});
    put(state, "DEWPT", 50000.0f, {240.0f, 240.0f});
    // Taken after the upper-level pair is added, so any difference later can only come from a
    // record created by the rules.
    const size_t before = state.records.size();
    const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "surface_rh_from_dewpoint");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, c.basis);
    EXPECT_EQ(o.points, 0u);
    EXPECT_EQ(o.detail, "");
    EXPECT_EQ(state.records.size(), before);
  }
}

// Converting a double beyond the float range with a plain cast is undefined in C++, so the
// helper's results at and past that edge are pinned down here.
TEST(RulesNarrowToFloat, RoundsLikeIeeeAndSaturatesToInfinity) {
  // Held as a double so that the small offsets added below are represented exactly.
  const double flt_max = std::numeric_limits<float>::max();
  struct Case {
    double in;
    float out;
  };
  // The largest float is 2^128 - 2^104, and the next step would be 2^128. Adding 2^102 is a
  // quarter of that step and rounds back down; adding 2^103 is exactly half, and the tie goes to
  // even, which is infinity. At the other end, 1e-50 is below half the smallest subnormal float
  // and becomes 0.
  const std::vector<Case> cases = {
      {0.3, 0.3f},
      {300.0, 300.0f},
      {-1.0e30, -1.0e30f},
      {flt_max, std::numeric_limits<float>::max()},
      {flt_max + std::ldexp(1.0, 102), std::numeric_limits<float>::max()},
      {-(flt_max + std::ldexp(1.0, 102)), -std::numeric_limits<float>::max()},
      {flt_max + std::ldexp(1.0, 103), std::numeric_limits<float>::infinity()},
      {1.0e300, std::numeric_limits<float>::infinity()},
      {-1.0e300, -std::numeric_limits<float>::infinity()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<float>::infinity()},
      {1.0e-50, 0.0f},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_float(c.out, rule_arithmetic::narrow_to_float(c.in))) << c.in;
  // NaN is checked apart from the table because only its being NaN matters, not its payload.
  EXPECT_TRUE(std::isnan(rule_arithmetic::narrow_to_float(std::nan(""))));
}

}  // namespace
}  // namespace brastel
