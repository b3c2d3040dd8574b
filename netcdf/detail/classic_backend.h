// The classic back-end (CDF-1, CDF-2, CDF-5) behind the front's one interface (backend.h): lookups in the
// header's metadata, the slab read of classic/read.cpp and, for a classic file that also opens as HDF5,
// the reads through that handle (variable_source.h).
#pragma once

#include <memory>

#include "netcdf/classic/classic_file.h"
#include "netcdf/detail/backend.h"

namespace hdf5 {
class Hdf5File;
}  // namespace hdf5

namespace netcdf::detail {

// `access`: the access layer's HDF5 handle of the file, normally null for a classic file.
std::shared_ptr<const Backend> make_classic_backend(ClassicFile file, std::shared_ptr<hdf5::Hdf5File> access);

// The parsed classic file behind a back-end; null for a back-end of another kind. For tests and harnesses.
const ClassicFile* classic_file_of(const Backend& backend);

}  // namespace netcdf::detail
