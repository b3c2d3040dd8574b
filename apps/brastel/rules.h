// The map-source rules: corrections and derivations applied once to the decoded record map, after the last
// GRIB input and before the write list is built.
#pragma once

#include <vector>

namespace brastel {

struct ConversionState;
struct MapSource;
struct RuleOutcome;

// Runs the eleven rules in their fixed order and appends one outcome per rule. The record map of `state` is
// changed in place; its soil-layer depths are only read. No rule fails.
void apply_map_source_rules(ConversionState& state, const MapSource& source, std::vector<RuleOutcome>& outcomes);

}  // namespace brastel
