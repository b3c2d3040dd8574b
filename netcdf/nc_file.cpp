/*
 * Sends each lookup or read to whichever back-end the file holds. Every method tries the classic
 * file first and returns from that branch, so the code after it relies on nc4() being non-null.
 * NetCDF-4 metadata comes from the group tree or root group, while data reads go by path to the
 * HDF5 file and do not consult the tree.
 */
#include "netcdf/nc_file.h"

#include "hdf5/hdf5.h"
#include "netcdf/nc4/group_tree.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc4/strings.h"

namespace netcdf {

using common::err;
using common::Result;

Result<const NcVariable*, NcError> NcFile::find_variable(std::string_view path) const {
  if (const ClassicFile* c = classic()) {
    if (const NcVariable* v = c->root.find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }
  // A tree that cannot be built fails with its own error, which keeps it distinct from a name that
  // is not found.
  ASSIGN_OR_RETURN(const NcGroup* tree, nc4::group_tree(*nc4()));
  if (const NcVariable* v = tree->find_variable_by_path(path)) return v;
  return err(NcError::VariableNotFound(std::string(path)));
}

Result<std::vector<uint64_t>, NcError> NcFile::read_variable_f64_parallel_into(std::string_view name,
                                                                            const Selection& selection,
                                                                            std::vector<double>& out) const {
  if (const ClassicFile* c = classic()) {
    ASSIGN_OR_RETURN(ArrayF64 array, c->read_variable_f64(name, selection));
    // The shape is copied first because take_values moves the array away on the next line.
    std::vector<uint64_t> shape = array.shape();
    out = std::move(array).take_values();
    return shape;
  }
  const std::string_view path = nc4::dataset_path(name);
  if (path.empty()) return err(NcError::VariableNotFound(std::string(name)));
  // The result of the open is passed on unchecked, and r is the one place where failure is tested.
  auto r = nc4::read_variable_f64(hdf5::open_dataset(nc4()->hdf5, std::string(path)), selection, out, nc4()->pool);
  if (!r) return err(std::move(r).error().error);
  return std::move(r).value();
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
