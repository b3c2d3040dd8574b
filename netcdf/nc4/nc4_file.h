// Nc4File: the netCDF-4 back-end's state of an opened file: the HDF5 handle and the two metadata trees,
// each built on first use (nc4/group_tree.h fills them).
#pragma once

#include <memory>
#include <mutex>

#include "netcdf/base/types.h"

namespace hdf5 {
class Hdf5File;
}

namespace netcdf {

// A value filled at most once, on first use; concurrent first requests store one value.
template <typename T>
class OnceCell {
 public:
  const T* get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.get();
  }
  // Stores `v` unless a value is already there; returns the stored value. Filling the cell does not
  // change what the owner holds, only when it is computed, so it is allowed on a const owner.
  const T* set(T v) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) value_ = std::make_unique<const T>(std::move(v));
    return value_.get();
  }

 private:
  mutable std::mutex mu_;
  mutable std::unique_ptr<const T> value_;
};

struct Nc4File {
  std::shared_ptr<hdf5::Hdf5File> hdf5;
  OnceCell<NcGroup> root_group;     // root group alone
  OnceCell<NcGroup> metadata_tree;  // whole group tree
  bool lenient = false;
};

}  // namespace netcdf
