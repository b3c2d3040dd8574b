#include "apps/brastel/rules.h"

#if __has_include("apps/brastel/record_map.h")
#include "apps/brastel/record_map.h"

namespace brastel {

void apply_map_source_rules(ConversionState&, const MapSource&, std::vector<RuleOutcome>& outcomes) {
  static constexpr const char* kRuleNames[] = {
      "hgt_from_geopt",           "rh_over_ice_to_liquid",           "surface_rh_from_dewpoint",
      "masked_surface_fields",    "soilhgt_from_soilgeo",            "soilm_from_soil_water_mass",
      "snow_from_snow_ec",        "landsea_fraction_to_flag",        "snow_water_equivalent_doubling",
      "snowh_from_snow",          "nearest_neighbour_pressure_twins",
  };
  for (const char* name : kRuleNames) {
    RuleOutcome outcome;
    outcome.rule = name;
    outcome.applied = false;
    outcome.points = 0;
    outcomes.push_back(outcome);
  }
}

}  // namespace brastel
#endif
