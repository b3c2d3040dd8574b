// The map-source rules: corrections and derivations applied once to the decoded record map, after the last
// GRIB input and before the write list is built.
#pragma once

#include <optional>
#include <vector>

#include "apps/brastel/rule_outcome.h"

namespace common {
class WorkerPool;
}

namespace brastel {

struct ConversionState;
struct MapSource;

// Runs the eleven rules in their fixed order and appends one outcome per rule. The record map of `state` is
// changed in place; its soil-layer depths are only read. No rule fails.
void apply_map_source_rules(ConversionState& state, const MapSource& source, std::vector<RuleOutcome>& outcomes);
// The same, the rules whose levels are independent spreading them over `pool` (null: this thread only);
// every record and outcome is that of the run on one thread.
void apply_map_source_rules(ConversionState& state, const MapSource& source, std::vector<RuleOutcome>& outcomes,
                            common::WorkerPool* pool);

// The per-point arithmetic of the rules, in 32-bit floats operation by operation.
namespace rule_arithmetic {

// Height in metres from a geopotential in m2 s-2.
float height_from_geopotential(float geopotential);

// The factor that turns a relative humidity over ice into one over liquid water at temperature `t` (K):
// Murphy-Koop over ice, Bolton over liquid, the ice share blended out between 253.15 K and 273.15 K. Nothing
// above 273.15 K, where the value is already over liquid; a NaN temperature yields a NaN factor.
std::optional<float> rh_over_ice_to_liquid_factor(float t);

// Relative humidity in percent from temperature and dew point (K), unclamped.
float rh_from_dewpoint(float t, float td);

// Rounds to the nearest 32-bit float like an IEEE conversion does, out-of-range magnitudes becoming
// infinities, without the undefined behaviour of a plain cast for those.
float narrow_to_float(double v);

}  // namespace rule_arithmetic

}  // namespace brastel
