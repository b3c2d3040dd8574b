// The netCDF reads the tests look at as whole arrays or single attributes, made through the reader's own
// calls: a variable of the opened file read as f64 (NcFile::read_variable_f64_parallel_into), one
// selection of an HDF5 dataset read as the netCDF-4 view reads it (nc4::read_dataset_slab_f64_into), the
// first global attribute of a name.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc_file.h"
#include "netcdf/netcdf_file.h"

namespace tovra_test {

// The variable at `name` read as f64, as an array of the shape read.
inline common::Result<common::ArrayF64, netcdf::NcError> read_variable_f64(const netcdf::NcFile& file,
                                                                           std::string_view name,
                                                                           const common::Selection& selection) {
  std::vector<double> values;
  auto shape = file.read_variable_f64_parallel_into(name, selection, values);
  if (!shape) return common::err(std::move(shape).error());
  // The shape and the count come from one read, so they agree.
  return std::move(common::ArrayF64::from_shape_vec(std::move(shape).value(), std::move(values))).value();
}

// One selection of a numeric dataset as the netCDF-4 view reads it, as an array.
inline common::Result<common::ArrayF64, netcdf::NetcdfError> read_dataset_slab_f64(const hdf5::Dataset& dataset,
                                                                                   const common::Selection& selection,
                                                                                   hdf5::WorkerPool* pool = nullptr) {
  std::vector<double> values;
  auto shape = netcdf::nc4::read_dataset_slab_f64_into(dataset, selection, values, pool);
  if (!shape) return common::err(std::move(shape).error());
  return std::move(common::ArrayF64::from_shape_vec(std::move(shape).value(), std::move(values))).value();
}

// The first global attribute of that name; nothing when there is none or the attributes cannot be read.
inline std::optional<netcdf::NcAttribute> global_attribute(const netcdf::NetcdfFile& file, std::string_view name) {
  auto attributes = file.global_attributes();
  if (!attributes) return std::nullopt;
  for (auto& a : attributes.value()) {
    if (a.name == name) return std::move(a);
  }
  return std::nullopt;
}

}  // namespace tovra_test
