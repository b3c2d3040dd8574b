#include "netcdf/nc_file.h"

#include "hdf5/hdf5.h"
#include "netcdf/nc4/group_tree.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc4/strings.h"
#include "netcdf/nc4/type_mapping.h"

namespace netcdf {

using common::err;
using common::Result;

namespace {

// The netCDF-4 variable at `name` read as f64 into `out` (nc4::read_into), on the pool when given: its
// dataset opened by path, its element type from its NetCDF type, every HDF5 failure wrapped once.
Result<std::vector<uint64_t>, NcError> read_nc4_into(const Nc4File& nc4, std::string_view name,
                                                     const Selection& selection, std::vector<double>& out,
                                                     hdf5::WorkerPool* pool) {
  std::string_view path = name;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return err(NcError::VariableNotFound(std::string(name)));
  auto opened = hdf5::open_dataset(nc4.hdf5, std::string(path));
  if (!opened) return err(NcError::Hdf5(std::move(opened).error()));
  const hdf5::Dataset& d = opened.value();
  ASSIGN_OR_RETURN(NcType type, nc4::dataset_nc_type(d));
  if (!nc4::is_numeric_kind(type.kind())) return err(NcError::TypeMismatch("numeric type", type.debug()));
  auto r = nc4::read_into(d, type.kind(), selection, out, pool);
  if (!r) return err(NcError::Hdf5(std::move(r).error()));
  return std::move(r).value();
}

}  // namespace

Result<const NcVariable*, NcError> NcFile::find_variable(std::string_view path) const {
  if (const ClassicFile* c = classic()) {
    if (const NcVariable* v = c->root.find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }
  ASSIGN_OR_RETURN(const NcGroup* tree, nc4::group_tree(*nc4()));
  if (const NcVariable* v = tree->find_variable_by_path(path)) return v;
  return err(NcError::VariableNotFound(std::string(path)));
}

Result<std::vector<uint64_t>, NcError> NcFile::read_variable_f64_parallel_into(std::string_view name,
                                                                            const Selection& selection,
                                                                            std::vector<double>& out) const {
  if (const ClassicFile* c = classic()) {
    ASSIGN_OR_RETURN(ArrayF64 array, c->read_variable_f64(name, selection));
    std::vector<uint64_t> shape = array.shape();
    out = std::move(array).take_values();
    return shape;
  }
  return read_nc4_into(*nc4(), name, selection, out, nc4()->pool ? nc4()->pool : &hdf5::WorkerPool::shared());
}

Result<const NcGroup*, NcError> NcFile::root_group() const {
  if (const ClassicFile* c = classic()) return &c->root;
  return nc4::root_group(*nc4());
}

Result<std::vector<std::string>, NcError> NcFile::read_strings(std::string_view name) const {
  if (const ClassicFile* c = classic()) return c->read_strings(name);
  return nc4::read_nc4_strings(nc4()->hdf5, name);
}

}  // namespace netcdf
