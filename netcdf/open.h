// Opening a tape with HDF5 reader options: the options the access layer opens the HDF5 reader with, and
// the opens that take the caller's own instead (a chunk-cache budget, a filter registry), for the tests and
// tools that tune or watch the HDF5 reader. The one header of the front that names HDF5 types; everything
// else opens with NetcdfFile::open or open_tape (netcdf_file.h). open.cpp holds the open itself: the magic,
// the back-end's open, the access layer's HDF5 handle and the dimension overrides.
#pragma once

#include <string>

#include "common/result.h"
#include "hdf5/file/file.h"
#include "netcdf/base/error.h"
#include "netcdf/netcdf_file.h"

namespace netcdf {

// The HDF5 options a tape is opened with: a 64 MiB decoded-chunk cache of 521 slots, the built-in filters.
hdf5::OpenOptions tape_open_options();

// NetcdfFile::open with these options.
common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const hdf5::OpenOptions& options);

// open_tape with these options.
common::Result<OpenedTape, std::string> open_tape(const std::string& path, const hdf5::OpenOptions& options);

}  // namespace netcdf
