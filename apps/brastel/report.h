// The JSON report of a successful conversion, printed on standard output after the file is flushed and before
// it is renamed into place. It is
// written from fixed templates: key order, indentation and line breaks are part of the format.
#pragma once

#include <string>
#include <vector>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/intermediate_writer.h"
#include "apps/brastel/options.h"
#include "apps/brastel/rule_outcome.h"
#include "apps/brastel/vtable.h"
#include "common/result.h"

namespace brastel {

struct ReportInputs {
  const Options& options;
  const Vtable& vtable;
  const ConversionState& state;
  const WriteList& write_list;
  const std::vector<const VtableField*>& held;
  const std::vector<RuleOutcome>& outcomes;
};

inline constexpr const char* kReportSchema = "tovra.zd-wps.brastel/v2";

std::string report_text(const ReportInputs& in);

// Writes the report to standard output and flushes it; a failed write is an error with the system's text.
common::Result<void, std::string> print_report(const ReportInputs& in);

}  // namespace brastel
