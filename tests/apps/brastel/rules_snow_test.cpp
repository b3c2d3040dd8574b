// The snow and pressure-twin rules, and how the order of the rules shows in the snow fields.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apps/brastel/rules_test_support.h"

namespace brastel {
namespace {

using namespace rules_testing;

// Builds small states by hand, runs the whole rule sequence on them and checks the snow and
// pressure-twin rules through both the fields they leave behind and the outcome they report. A
// test fills a ConversionState with put, passes run_rules a source whose flags switch rules on,
// then picks one rule's outcome by name. Expected values are computed by oracle through
// snow_reference, so the arithmetic is compared in 32-bit floats, not against rounded literals.
// Because the other rules run too, a state often holds an extra field that keeps a neighbouring
// rule quiet or lets it act.
constexpr float kSnowNaN = std::numeric_limits<float>::quiet_NaN();

// Compares a surface field point by point with same_float, because the expected lists can hold
// NaN, which == would reject. The size assertion comes first so that the loop cannot index past
// the end of a shorter result. A failed ASSERT leaves just this helper; the calling test goes on.
void expect_slab(const ConversionState& state, const char* name, const std::vector<float>& want) {
  SCOPED_TRACE(name);
  const std::vector<float>& got = slab_of(state, name, kSurface);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_float(want[i], got[i])) << i;
}

// Pairs a[i] with b[i] and sends all the pairs to oracle in a single call, so b needs at least as
// many points as a. A case for which oracle returns no value becomes NaN in the expected list.
std::vector<float> snow_reference(const char* op, const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<OracleCase> cases;
  for (size_t i = 0; i < a.size(); ++i) cases.push_back({op, {a[i], b[i]}});
  std::vector<float> out;
  for (const auto& v : oracle(cases)) out.push_back(v.value_or(kSnowNaN));
  return out;
}

TEST(RulesSnowFromSnowEc, CreatesOrReplacesSnow) {
  // 0.5 becomes 500, while 0.0123 has no exact binary form and so exercises rounding. The fill
  // gets no special treatment: it is multiplied like any other point, and -1.0e30 becomes about
  // -1.0e33.
  const std::vector<float> snow_ec = {0.0f, 0.0123f, 0.5f, kMaskedValue};
  const std::vector<float> thousand(snow_ec.size(), 1000.0f);
  // The two passes expect the same SNOW values; they differ in whether a decoded record has to be
  // replaced and in the wording of the detail.
  for (bool decoded_snow : {false, true}) {
    SCOPED_TRACE(decoded_snow ? "over a decoded SNOW" : "no decoded SNOW");
    ConversionState state;
    put(state, "SNOW_EC", kSurface, snow_ec);
    // The odd longitude marks the grid of SNOW_EC. Finding 42 on SNOW afterwards shows that the
    // grid comes from the source field, even where a decoded SNOW had a grid of its own.
    state.records.find("SNOW_EC", kSurface)->grid.startlon = 42.0f;
    if (decoded_snow) put(state, "SNOW", kSurface, {1.0f, 2.0f, 3.0f, 4.0f});
    put(state, "SNOWH", kSurface, {0.0f, 0.0f, 0.0f, 0.0f});  // keeps rule 10 out of the way
    const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "snow_from_snow_ec");
    expect_slab(state, "SNOW", snow_reference("mul", snow_ec, thousand));
    EXPECT_EQ(state.records.find("SNOW", kSurface)->grid.startlon, 42.0f);
    EXPECT_TRUE(o.applied);
    EXPECT_EQ(o.basis, "SNOW_EC present (not source-gated)");
    // Every point of the slab counts here, the zero and the fill included, unlike the doubling
    // rule, which leaves zeros out.
    EXPECT_EQ(o.points, snow_ec.size());
    EXPECT_EQ(o.detail, decoded_snow ? "SNOW = SNOW_EC * 1000 (metres of water equivalent to kg m-2), overwriting "
                                       "the decoded SNOW"
                                     : "SNOW = SNOW_EC * 1000 (metres of water equivalent to kg m-2)");
  }
}

TEST(RulesSnowFromSnowEc, NotAppliedWithoutSurfaceSnowEc) {
  ConversionState state;
  // The field exists, but at level 50000 and not at the surface. The rule must match on level as
  // well as name, so it reports the field as absent and creates no SNOW.
  put(state, "SNOW_EC", 50000.0f, {0.5f});
  put(state, "SNOWH", kSurface, {0.0f});
  const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "snow_from_snow_ec");
  EXPECT_FALSE(o.applied);
  EXPECT_EQ(o.basis, "no SNOW_EC in the file");
  EXPECT_EQ(state.records.find("SNOW", kSurface), nullptr);
}

TEST(RulesSnowWaterEquivalentDoubling, DoublesAndCountsNonZeroPoints) {
  // Covers the edge cases of the count and of the addition: both signed zeros, an ordinary value,
  // NaN, the fill and a value so large that its double does not fit in a float.
  const std::vector<float> snow = {0.0f, 12.5f, -0.0f, kSnowNaN, kMaskedValue, 3.0e38f};
  ConversionState state;
  put(state, "SNOW", kSurface, snow);
  // With SNOWH already there, the depth rule has nothing to derive from these extreme values.
  put(state, "SNOWH", kSurface, std::vector<float>(snow.size(), 0.0f));
  const RuleOutcome o = outcome_of(run_rules(state, source_with({.swe_doubling = true}, "NCEP GEFS")),
                                   "snow_water_equivalent_doubling");
  expect_slab(state, "SNOW", snow_reference("add", snow, snow));
  // -1.0e30 doubles to -2.0e30 and 3e38 overflows to infinity: the rule writes what the arithmetic gives.
  EXPECT_NEAR(slab_of(state, "SNOW", kSurface)[4], -2.0e30f, 1.0e24f);
  EXPECT_TRUE(std::isinf(slab_of(state, "SNOW", kSurface)[5]));
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.basis, "NCEP GEFS reports weasd at half the NAM value");
  EXPECT_EQ(o.points, 4u);  // 12.5, NaN, the fill and 3e38; both zeros do not count
  EXPECT_EQ(o.detail, "SNOW = SNOW * 2, as rrpr.F does for NCEP GFS and GEFS");
}

// Whether the rule applied depends on the flag and on SNOW being present, not on whether a value
// changed. Applied with 0 points is therefore a valid outcome that callers must not read as
// skipped.
TEST(RulesSnowWaterEquivalentDoubling, ZerosGiveAppliedWithNoPoints) {
  ConversionState state;
  put(state, "SNOW", kSurface, {0.0f, 0.0f});
  const RuleOutcome o =
      outcome_of(run_rules(state, source_with({.swe_doubling = true})), "snow_water_equivalent_doubling");
  EXPECT_TRUE(o.applied);
  EXPECT_EQ(o.points, 0u);
  expect_slab(state, "SNOW", {0.0f, 0.0f});
}

TEST(RulesSnowWaterEquivalentDoubling, NotAppliedCases) {
  // The two rows separate the two reasons for not applying, each with its own basis text: the
  // source does not ask for doubling, or it does and there is no field to double.
  struct Case {
    const char* name;
    bool flag;
    bool snow;
    const char* basis;
  };
  const std::vector<Case> cases = {
      {"flag off", false, true, "DWD Offenbach publishes snow water equivalent unhalved"},
      {"no SNOW", true, false, "DWD Offenbach selects the doubling, but the file has no SNOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    if (c.snow) put(state, "SNOW", kSurface, {10.0f});
    const RuleOutcome o = outcome_of(run_rules(state, source_with({.swe_doubling = c.flag}, "DWD Offenbach")),
                                     "snow_water_equivalent_doubling");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, c.basis);
    EXPECT_EQ(o.points, 0u);
    // Had the rule run despite the flag, this point would read 20.
    if (c.snow) expect_slab(state, "SNOW", {10.0f});
  }
}

TEST(RulesSnowhFromSnow, DensityChoices) {
  // The third point tells the three formulas apart: 123.4 / 321 is about 0.384, times 0.005 is
  // 0.617 and times 0.004 is about 0.494. The second point cannot separate the last from the
  // first, since 10 / 250 and 10 * 0.004 both give 0.04. The last point divides by a zero density.
  const std::vector<float> snow = {0.0f, 10.0f, 123.4f, kMaskedValue, 50.0f};
  const std::vector<float> density = {100.0f, 250.0f, 321.0f, 300.0f, 0.0f};
  struct Case {
    const char* name;
    bool flag;
    // Number of leading density values to store. Five matches SNOW; four makes a field of another
    // size, which the rule has to treat as if there were no density.
    size_t density_points;  // 0: no SNOW_DEN record
    const char* op;
    // 0 marks the row that divides by the density field instead of multiplying by a constant.
    float factor;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"200:1, no density", false, 0, "mul", 0.005f, "SNOWH = SNOW * 0.005 (200:1, as NCEP and NOAH assume)"},
      {"200:1 ignores a density", false, 5, "mul", 0.005f, "SNOWH = SNOW * 0.005 (200:1, as NCEP and NOAH assume)"},
      {"reported density", true, 5, "div", 0.0f, "SNOWH = SNOW / SNOW_DEN (the reported density)"},
      {"density missing", true, 0, "mul", 0.004f, "SNOWH = SNOW * 0.004 (250:1; no SNOW_DEN in the file)"},
      {"density on another grid", true, 4, "mul", 0.004f, "SNOWH = SNOW * 0.004 (250:1; no SNOW_DEN in the file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    put(state, "SNOW", kSurface, snow);
    // A marker on the SNOW grid, looked for on SNOWH below: the derived field must inherit the
    // grid of the field it was computed from.
    state.records.find("SNOW", kSurface)->grid.deltalat = 0.75f;
    if (c.density_points > 0) {
      put(state, "SNOW_DEN", kSurface, std::vector<float>(density.begin(), density.begin() + c.density_points));
    }
    const RuleOutcome o = outcome_of(run_rules(state, source_with({.snow_density = c.flag}, "ECMWF")),
                                     "snowh_from_snow");
    // The exact comparison with 0 works because factor is copied straight from the table and never
    // computed. The constant list has 5 entries to match the 5 points of snow.
    const std::vector<float> want = c.factor == 0.0f ? snow_reference(c.op, snow, density)
                                                     : snow_reference(c.op, snow, std::vector<float>(5, c.factor));
    expect_slab(state, "SNOWH", want);
    EXPECT_EQ(state.records.find("SNOWH", kSurface)->grid.deltalat, 0.75f);
    EXPECT_TRUE(o.applied);
    EXPECT_EQ(o.basis, "SNOW present without SNOWH; ECMWF density rule");
    EXPECT_EQ(o.points, snow.size());
    EXPECT_EQ(o.detail, c.detail);
  }
}

// The rule has no guard against a zero density: 50 / 0 gives infinity and 0 / 0 gives NaN, and
// both are written to SNOWH. Code that reads the depth must expect them.
TEST(RulesSnowhFromSnow, ZeroDensityGivesInfinityAsComputed) {
  ConversionState state;
  put(state, "SNOW", kSurface, {50.0f, 0.0f});
  put(state, "SNOW_DEN", kSurface, {0.0f, 0.0f});
  run_rules(state, source_with({.snow_density = true}));
  const std::vector<float>& snowh = slab_of(state, "SNOWH", kSurface);
  ASSERT_EQ(snowh.size(), 2u);
  EXPECT_TRUE(std::isinf(snowh[0]));
  EXPECT_TRUE(std::isnan(snowh[1]));
}

// The second row fixes the order of the checks. With both conditions failing, the basis names the
// existing SNOWH and not the missing SNOW, so SNOWH has to be tested first.
TEST(RulesSnowhFromSnow, NotAppliedCases) {
  struct Case {
    const char* name;
    bool snow;
    bool snowh;
    const char* basis;
  };
  const std::vector<Case> cases = {
      {"decoded SNOWH", true, true, "the file already carries SNOWH"},
      {"SNOWH without SNOW", false, true, "the file already carries SNOWH"},
      {"no SNOW", false, false, "no SNOW to derive a depth from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    if (c.snow) put(state, "SNOW", kSurface, {10.0f});
    if (c.snowh) put(state, "SNOWH", kSurface, {0.7f});
    const RuleOutcome o = outcome_of(run_rules(state, source_with({})), "snowh_from_snow");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, c.basis);
    if (c.snowh) {
      // A depth derived from SNOW would be 10 * 0.005 = 0.05, so 0.7 shows that the decoded value
      // was kept.
      expect_slab(state, "SNOWH", {0.7f});
    } else {
      EXPECT_EQ(state.records.find("SNOWH", kSurface), nullptr);
    }
  }
}

// Rules 4, 7, 9 and 10 in sequence: the fill is zeroed before SNOW_EC replaces SNOW, and the depth is taken
// from the doubled value.
TEST(RulesSnowRuleOrder, DepthFollowsTheRepairedReplacedAndDoubledSnow) {
  // snow_density stays off, so the depth uses the fixed factor 0.005.
  const Flags gfs = {.masked_surface_fields = true, .swe_doubling = true};
  {
    SCOPED_TRACE("decoded SNOW");
    ConversionState state;
    // The masked-field repair needs ST000010 to be present before it acts at all; without this
    // record the huge snow value would not be zeroed.
    put(state, "ST000010", kSurface, {280.0f, 280.0f, 280.0f});
    put(state, "SNOW", kSurface, {4.0e20f, 6.0f, 0.0f});
    const std::vector<RuleOutcome> outcomes = run_rules(state, source_with(gfs));
    // The first point is already 0 here because the repair runs before the doubling. The second
    // goes 6 to 12, and its depth is 12 * 0.005 = 0.06; a depth taken before the doubling would be
    // 0.03.
    const std::vector<float> doubled = snow_reference("add", {0.0f, 6.0f, 0.0f}, {0.0f, 6.0f, 0.0f});
    expect_slab(state, "SNOW", doubled);
    expect_slab(state, "SNOWH", snow_reference("mul", doubled, std::vector<float>(3, 0.005f)));
    EXPECT_EQ(outcome_of(outcomes, "masked_surface_fields").points, 1u);
    // Just the 6 is counted. If the doubling ran before the repair, 4.0e20 would still be non-zero
    // and the count would be 2.
    EXPECT_EQ(outcome_of(outcomes, "snow_water_equivalent_doubling").points, 1u);
  }
  {
    SCOPED_TRACE("SNOW_EC replaces the repaired SNOW");
    ConversionState state;
    put(state, "ST000010", kSurface, {280.0f, 280.0f});
    put(state, "SNOW", kSurface, {4.0e20f, 6.0f});
    // 0.002 becomes 2, doubles to 4 and gives a depth of 0.02. The zero in the second point
    // replaces the decoded 6, so no decoded value may show through.
    put(state, "SNOW_EC", kSurface, {0.002f, 0.0f});
    const std::vector<RuleOutcome> outcomes = run_rules(state, source_with(gfs));
    const std::vector<float> snow = snow_reference("mul", {0.002f, 0.0f}, {1000.0f, 1000.0f});
    const std::vector<float> doubled = snow_reference("add", snow, snow);
    expect_slab(state, "SNOW", doubled);
    expect_slab(state, "SNOWH", snow_reference("mul", doubled, {0.005f, 0.005f}));
    EXPECT_EQ(outcome_of(outcomes, "snow_from_snow_ec").detail,
              "SNOW = SNOW_EC * 1000 (metres of water equivalent to kg m-2), overwriting the decoded SNOW");
  }
}

TEST(RulesNearestNeighbourPressureTwins, CopiesWhatIsPresent) {
  struct Case {
    const char* name;
    bool pmaxw;
    bool ptrop;
    // Sum of the points copied for both fields. The sources have 3 and 2 points, so a count taken
    // from the wrong field shows up.
    uint64_t points;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"both", true, true, 3 + 2, "PMAXWNN from PMAXW, PTROPNN from PTROP"},
      {"only PTROP", false, true, 2, "PTROPNN from PTROP"},
      {"only PMAXW", true, false, 3, "PMAXWNN from PMAXW"},
  };
  // The fill and NaN are copied as they are; this rule repairs nothing.
  const std::vector<float> pmaxw = {25000.0f, kMaskedValue, kSnowNaN};
  const std::vector<float> ptrop = {10000.0f, 12000.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionState state;
    if (c.pmaxw) put(state, "PMAXW", kSurface, pmaxw);
    if (c.ptrop) put(state, "PTROP", kSurface, ptrop);
    put(state, "PMAXWNN", kSurface, {1.0f});  // a decoded twin is overwritten by the copy
    // The copy must bring the grid of its source along, which is checked on PTROPNN below.
    if (c.ptrop) state.records.find("PTROP", kSurface)->grid.nx = 2;
    const RuleOutcome o = outcome_of(run_rules(state, source_with({.pressure_twins = true}, "NCEP GFS Analysis")),
                                     "nearest_neighbour_pressure_twins");
    EXPECT_TRUE(o.applied);
    EXPECT_EQ(o.basis, "NCEP GFS Analysis carries max-wind and tropopause pressures");
    EXPECT_EQ(o.points, c.points);
    EXPECT_EQ(o.detail, c.detail);
    if (c.pmaxw) {
      expect_slab(state, "PMAXWNN", pmaxw);
    } else {
      // Without PMAXW there is nothing to copy, and the decoded twin has to survive rather than be
      // cleared.
      expect_slab(state, "PMAXWNN", {1.0f});
    }
    if (c.ptrop) {
      expect_slab(state, "PTROPNN", ptrop);
      EXPECT_EQ(state.records.find("PTROPNN", kSurface)->grid.nx, 2u);
    } else {
      EXPECT_EQ(state.records.find("PTROPNN", kSurface), nullptr);
    }
  }
}

TEST(RulesNearestNeighbourPressureTwins, NotAppliedCases) {
  {
    SCOPED_TRACE("flag off");
    ConversionState state;
    // The source field is present, so the flag alone holds the rule back, and the decoded twin
    // keeps its 1.
    put(state, "PMAXW", kSurface, {25000.0f});
    put(state, "PMAXWNN", kSurface, {1.0f});
    const RuleOutcome o =
        outcome_of(run_rules(state, source_with({}, "NCEP GEFS")), "nearest_neighbour_pressure_twins");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, "rrpr.F duplicates these only for NCEP GFS, not NCEP GEFS");
    expect_slab(state, "PMAXWNN", {1.0f});
  }
  {
    SCOPED_TRACE("neither source at the surface");
    ConversionState state;
    // PTROP at another level does not count as a source.
    put(state, "PTROP", 50000.0f, {25000.0f});
    const RuleOutcome o = outcome_of(run_rules(state, source_with({.pressure_twins = true}, "NCEP GFS Analysis")),
                                     "nearest_neighbour_pressure_twins");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.basis, "NCEP GFS Analysis selects the twins, but the file has neither PMAXW nor PTROP");
    EXPECT_EQ(o.points, 0u);
    EXPECT_EQ(o.detail, "");
    // Still the one record that was put in, so neither this rule nor another in the run added a
    // field.
    EXPECT_EQ(state.records.size(), 1u);
  }
}

}  // namespace
}  // namespace brastel
