// Nc4File: the netCDF-4 back-end's state of an opened file: the HDF5 handle and the two metadata trees,
// each built on first use (nc4/group_tree.h fills them).
#pragma once

#include <memory>

#include "common/once_cell.h"
#include "netcdf/base/types.h"

namespace common {
class WorkerPool;
}
namespace hdf5 {
class Hdf5File;
}

namespace netcdf {

struct Nc4File {
  std::shared_ptr<hdf5::Hdf5File> hdf5;
  common::OnceCell<NcGroup> root_group;     // root group alone, when it has subgroups
  common::OnceCell<NcGroup> metadata_tree;  // whole group tree (a root without subgroups is kept here only)
  // The pool the file's chunked reads decode on; the program's shared pool when null.
  common::WorkerPool* pool = nullptr;
};

}  // namespace netcdf
