// Opening a tape with HDF5 reader options: the options the access layer opens the HDF5 reader with, and
// the opens that take the caller's own instead (a chunk-cache budget, a filter registry), for the tests and
// tools that tune or watch the HDF5 reader and the programs that hand the reads a pool. The options are
// held behind a pointer (Hdf5OpenOptions), so that this header, like the rest of the front, includes no
// HDF5 header: a caller that sets them includes the HDF5 front (hdf5/hdf5.h) itself, and one that only
// passes them along, as velmora does, compiles none. Everything else opens with NetcdfFile::open
// (netcdf_file.h). open.cpp holds the open itself: the magic, the choice of the back-end, the access
// layer's HDF5 handle and the dimension overrides.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/netcdf_file.h"

namespace common {
class WorkerPool;
}  // namespace common
namespace hdf5 {
struct OpenOptions;
}  // namespace hdf5

namespace netcdf {

// The HDF5 options a tape is opened with: the HDF5 reader's default decoded-chunk cache (64 MiB, 521
// slots), the built-in filters.
hdf5::OpenOptions tape_open_options();

// The HDF5 reader's options, a value like the options themselves (a copy is a copy of them), reached
// through * and -> where the HDF5 front is included.
class Hdf5OpenOptions {
 public:
  // tape_open_options().
  Hdf5OpenOptions();
  Hdf5OpenOptions(const hdf5::OpenOptions& options);  // NOLINT: options convert as they are
  Hdf5OpenOptions(const Hdf5OpenOptions& other);
  Hdf5OpenOptions& operator=(const Hdf5OpenOptions& other);
  ~Hdf5OpenOptions();

  hdf5::OpenOptions& operator*() { return *options_; }
  const hdf5::OpenOptions& operator*() const { return *options_; }
  hdf5::OpenOptions* operator->() { return options_.get(); }
  const hdf5::OpenOptions* operator->() const { return options_.get(); }

 private:
  std::unique_ptr<hdf5::OpenOptions> options_;  // never null
};

// How a tape is opened and read: the HDF5 reader's options and the pool its chunks are decoded on.
struct TapeOptions {
  Hdf5OpenOptions hdf5;
  // The program's shared pool when null; tests run the same reads on pools of 1, 2 and 8 workers.
  common::WorkerPool* pool = nullptr;
};

// NetcdfFile::open with these options.
common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const TapeOptions& options);
common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const hdf5::OpenOptions& options);

}  // namespace netcdf
