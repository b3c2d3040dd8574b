// Nc4File: the state of an opened netCDF-4 file that the netCDF-4 back-end (detail/nc4_backend.cpp) reads
// through: the HDF5 handle, the pool its chunks are decoded on and the two metadata trees, each built on
// first use. The files of nc4/ read netCDF-4's conventions on top of the HDF5 front and decode no HDF5
// bytes themselves, in this order: type_mapping (HDF5 datatypes to NcType) -> attributes (bookkeeping names
// hidden, values by datatype) -> dimension_scales (a group's scales, ScaleMap) -> variables -> group_tree
// (the root-only and the whole tree, kept in the cells below) -> read_f64; strings reads a string variable
// (fixed-length, or variable-length through hdf5::VlenElement).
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
