// A netCDF-4 string variable (fixed-length strings, variable-length strings or variable-length byte
// sequences) as texts, in row-major order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"

namespace hdf5 {
class Hdf5File;
}

namespace netcdf::nc4 {

common::Result<std::vector<std::string>, NcError> read_nc4_strings(const std::shared_ptr<const hdf5::Hdf5File>& file,
                                                                  std::string_view name);

}  // namespace netcdf::nc4
