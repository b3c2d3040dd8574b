// Inside the netCDF reader: what the front's files (open.cpp, read_plan.cpp) and the tests, harnesses and
// benchmarks that look at a back-end's state reach behind the NetcdfFile and NetcdfVariable handles. Callers
// of the front never include this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netcdf/base/types.h"
#include "netcdf/classic/classic_file.h"
#include "netcdf/detail/backend.h"
#include "netcdf/nc4/nc4_file.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/variable.h"

namespace netcdf::detail {

struct FileAccess {
  static NetcdfFile make_file(std::string path, std::shared_ptr<const Backend> backend,
                              std::shared_ptr<const DimensionOverrides> overrides);
  static const std::shared_ptr<const Backend>& backend(const NetcdfFile& file) { return file.backend_; }
  static const std::shared_ptr<PlanSlot>& plan_slot(const NetcdfFile& file) { return file.plan_slot_; }
  static const std::shared_ptr<const VariableState>& state(const NetcdfVariable& variable) {
    return variable.state_;
  }
  static NetcdfVariable make_variable(std::shared_ptr<const VariableState> state) {
    return NetcdfVariable(std::move(state));
  }
};

// The back-end states behind a file, for tests and harnesses: null when the file is of the other kind.
const ClassicFile* classic_file_of(const NetcdfFile& file);
const Nc4File* nc4_file_of(const NetcdfFile& file);

// A file over a classic file already parsed (harnesses that parse bytes they hold), without an HDF5 handle.
NetcdfFile classic_netcdf_file(std::string path, ClassicFile parsed, std::shared_ptr<const DimensionOverrides> overrides);

// A handle made by hand over the file, with nothing resolved for its reads and no record (tests of what a
// read does without them).
NetcdfVariable variable_by_hand(const NetcdfFile& file, std::string name, std::vector<NcDimension> dimensions,
                                bool has_overridden_dimension, uint8_t nc_type);

}  // namespace netcdf::detail
