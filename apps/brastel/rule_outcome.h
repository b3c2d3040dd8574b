// What one map-source rule did: appended by the rules in their fixed order, printed by the report.
#pragma once

#include <cstdint>
#include <string>

namespace brastel {

// In the report's member order.
struct RuleOutcome {
  std::string rule;  // the rule's fixed name
  bool applied = false;  // true when the rule acted
  std::string basis;  // why it acted or not
  uint64_t points = 0;  // grid points touched, as the rule counts them; 0 when not applied
  std::string detail;  // what it did; empty when not applied
};

}  // namespace brastel
