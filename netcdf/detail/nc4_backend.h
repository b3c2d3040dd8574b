// The netCDF-4 back-end behind the front's one interface (backend.h): lookups in the metadata tree built
// from the HDF5 groups (nc4/group_tree.h), the typed read of a variable's dataset (nc4/read_f64.h) and the
// reads through the access layer's HDF5 handle (variable_source.h).
#pragma once

#include <memory>

#include "netcdf/detail/backend.h"
#include "netcdf/nc4/nc4_file.h"

namespace netcdf::detail {

// `nc4` holds the file's own HDF5 handle, which is also the access layer's; `format` is Nc4 or Nc4Classic.
std::shared_ptr<const Backend> make_nc4_backend(std::unique_ptr<Nc4File> nc4, NcFormat format);

// The netCDF-4 state behind a back-end; null for a back-end of another kind. For tests and harnesses.
const Nc4File* nc4_file_of(const Backend& backend);

}  // namespace netcdf::detail
