// Opening a tape with HDF5 reader options: the options the access layer opens the HDF5 reader with, and
// the opens that take the caller's own instead (a chunk-cache budget, a filter registry), for the tests and
// tools that tune or watch the HDF5 reader and the programs that hand the reads a pool. The one header of the
// front that names HDF5 types (through the HDF5 front); everything else opens with NetcdfFile::open
// (netcdf_file.h). open.cpp holds the open itself: the magic, the back-end's open, the access layer's HDF5
// handle and the dimension overrides.
#pragma once

#include <string>

#include "common/result.h"
#include "hdf5/hdf5.h"
#include "netcdf/base/error.h"
#include "netcdf/netcdf_file.h"

namespace netcdf {

// The HDF5 options a tape is opened with: the HDF5 reader's default decoded-chunk cache (64 MiB, 521
// slots), the built-in filters.
hdf5::OpenOptions tape_open_options();

// How a tape is opened and read: the HDF5 reader's options and the pool its chunks are decoded on.
struct TapeOptions {
  hdf5::OpenOptions hdf5 = tape_open_options();
  // The program's shared pool when null; tests run the same reads on pools of 1, 2 and 8 workers.
  hdf5::WorkerPool* pool = nullptr;
};

// NetcdfFile::open with these options.
common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const TapeOptions& options);
common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const hdf5::OpenOptions& options);

}  // namespace netcdf
