// The three actions that read a WRF tape: `static` publishes terrain and land mask, `frame` publishes one
// forecast lead and carries the precipitation accumulation forward, `metadata` reports the valid time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/json_value.h"
#include "apps/velmora/request.h"
#include "common/result.h"
#include "netcdf/base/types.h"
#include "netcdf/read_plan.h"

namespace netcdf {
struct TapeOptions;
}  // namespace netcdf

namespace velmora {

common::Result<JsonObject, std::string> run_static(const Request& request);
common::Result<JsonObject, std::string> run_frame(const Request& request);
// The same with the tape opened and read with options of the caller's (a cache budget, a filter registry,
// a pool; netcdf/open.h).
common::Result<JsonObject, std::string> run_static(const Request& request, const netcdf::TapeOptions& tape_options);
// Called with the frame's read plan after the column walk, the frame's last read, before the plan ends:
// where a caller that watches the reader looks at how the reads followed it.
using PlanObserver = std::function<void(const netcdf::ReadPlan& plan)>;
// `on_plan_read`, when given, sees the frame's read plan after its reads.
common::Result<JsonObject, std::string> run_frame(const Request& request, const netcdf::TapeOptions& tape_options,
                                                  const PlanObserver& on_plan_read = {});
common::Result<JsonObject, std::string> run_metadata(const Request& request);

// "f" and the lead zero-padded to three characters, the minus sign counting: f006, f120, f1234, f-06.
std::string frame_stem(int64_t lead);

// Hours from init to valid, whole seconds truncated, then rounded to the nearest hour (ties to even).
int64_t lead_hours(int64_t whole_seconds);

// The model's grid spacing in metres: the first global attribute named exactly "DX".
std::optional<double> find_dx_attribute(const std::vector<netcdf::NcAttribute>& attributes);

}  // namespace velmora
