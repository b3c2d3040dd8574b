// The netCDF reads the tests look at as whole arrays or single attributes, made through the reader's own
// calls below the variable handle: a variable of the opened file read as f64 by its back-end alone
// (read_variable_f64_into: the classic read, or the netCDF-4 typed read of its dataset, with neither the
// handle's checks nor its fallback), one selection of an HDF5 dataset read as the netCDF-4 view reads it
// (nc4::read_dataset_slab_f64_into), the first global attribute of a name. Tests and fuzzers use them;
// nothing in the product reads this way.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "hdf5/hdf5.h"
#include "netcdf/classic/classic_file.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/netcdf_file.h"

namespace tovra_test {

// The variable at `name` read as f64 into `out`, whose values it replaces, a netCDF-4 one on the file's pool;
// returns the shape read. On a failure `out` holds no meaning.
inline common::Result<std::vector<uint64_t>, netcdf::NcError> read_variable_f64_into(
    const netcdf::NetcdfFile& file, std::string_view name, const common::Selection& selection,
    std::vector<double>& out) {
  if (const netcdf::ClassicFile* c = netcdf::detail::classic_file_of(file)) {
    auto array = c->read_variable_f64(name, selection);
    if (!array) return common::err(std::move(array).error());
    std::vector<uint64_t> shape = array.value().shape();
    out = std::move(array).value().take_values();
    return shape;
  }
  const netcdf::Nc4File* nc4 = netcdf::detail::nc4_file_of(file);
  const std::string_view path = netcdf::nc4::dataset_path(name);
  if (path.empty()) return common::err(netcdf::NcError::VariableNotFound(std::string(name)));
  auto r = netcdf::nc4::read_variable_f64(hdf5::open_dataset(nc4->hdf5, std::string(path)), selection, out, nc4->pool);
  if (!r) return common::err(std::move(r).error().error);
  return std::move(r).value();
}

// The variable at `name` read as f64 by its back-end alone, as an array of the shape read.
inline common::Result<common::ArrayF64, netcdf::NcError> read_variable_f64(const netcdf::NetcdfFile& file,
                                                                           std::string_view name,
                                                                           const common::Selection& selection) {
  std::vector<double> values;
  auto shape = read_variable_f64_into(file, name, selection, values);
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
