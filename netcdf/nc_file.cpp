#include "netcdf/nc_file.h"

#include "netcdf/classic/read.h"

namespace netcdf {

using common::err;
using common::Result;

namespace {

NcError nc4_unsupported() { return NcError::Hdf5(hdf5::Hdf5Error::Other(kNetcdf4Unsupported)); }

}  // namespace

Result<ArrayF64, NcError> ClassicFile::read_variable_f64(std::string_view name, const Selection& selection) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::read_classic_variable_f64(*this, v, selection);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

Result<std::vector<uint64_t>, NcError> ClassicFile::append_variable_f64(std::string_view name,
                                                                         const Selection& selection,
                                                                         std::vector<double>& values) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::append_classic_variable_f64(*this, v, selection, values);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

Result<std::vector<uint64_t>, NcError> ClassicFile::check_variable_f64(std::string_view name,
                                                                        const Selection& selection) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::check_classic_variable_f64(*this, v, selection);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

Result<const NcVariable*, NcError> NcFile::find_variable(std::string_view path) const {
  if (const ClassicFile* c = classic()) {
    if (const NcVariable* v = c->root.find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }
  // The netCDF-4 metadata tree is built by the HDF5 side, which this build does not have.
  return err(nc4_unsupported());
}

Result<ArrayF64, NcError> NcFile::read_variable_f64(std::string_view name, const Selection& selection) const {
  if (const ClassicFile* c = classic()) return c->read_variable_f64(name, selection);
  return err(nc4_unsupported());
}

Result<ArrayF64, NcError> NcFile::read_variable_f64_parallel(std::string_view name,
                                                             const Selection& selection) const {
  // Classic reads are sequential by nature; only the netCDF-4 branch differs.
  if (const ClassicFile* c = classic()) return c->read_variable_f64(name, selection);
  return err(nc4_unsupported());
}

Result<std::vector<std::string>, NcError> NcFile::read_strings(std::string_view name) const {
  if (const ClassicFile* c = classic()) return c->read_strings(name);
  return err(nc4_unsupported());
}

}  // namespace netcdf
