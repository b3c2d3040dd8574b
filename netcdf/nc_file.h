// NcFile: an opened NetCDF file, either a parsed classic file or a netCDF-4 file, with the reads that
// work on either kind. Immutable after opening apart from the netCDF-4 metadata once-cells.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/classic/file_bytes.h"
#include "netcdf/error.h"
#include "netcdf/types.h"

namespace hdf5 {
class Hdf5File;
}

namespace netcdf {

using common::ArrayF64;
using common::AxisSelection;
using common::Selection;

// A parsed classic file (CDF-1, CDF-2 or CDF-5).
struct ClassicFile {
  NcGroup root;                                     // "/", no subgroups
  std::shared_ptr<const classic::FileBytes> data;  // the whole file, read on demand
  uint64_t numrecs = 0;                             // record count from the header (streaming -> 0)
  NcFormat format = NcFormat::Classic;

  // Distance in bytes between consecutive records of the file's record variables.
  common::Result<uint64_t, NcError> record_size() const;
  common::Result<ArrayF64, NcError> read_variable_f64(std::string_view name, const Selection& selection) const;
  common::Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const;
  // read_variable_f64 appending to `values` instead of making an array; returns the selection's shape.
  common::Result<std::vector<uint64_t>, NcError> append_variable_f64(std::string_view name, const Selection& selection,
                                                                     std::vector<double>& values) const;
  // The checks of that read without decoding anything; returns the shape it would return.
  common::Result<std::vector<uint64_t>, NcError> check_variable_f64(std::string_view name,
                                                                    const Selection& selection) const;
};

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

// The state of an opened netCDF-4 file: the HDF5 handle and the two metadata trees, each built on first use.
struct Nc4File {
  std::shared_ptr<hdf5::Hdf5File> hdf5;
  OnceCell<NcGroup> root_group;     // root group alone
  OnceCell<NcGroup> metadata_tree;  // whole group tree
  bool lenient = false;
};

class NcFile {
 public:
  explicit NcFile(ClassicFile f) : format_(f.format), content_(std::move(f)) {}
  NcFile(std::unique_ptr<Nc4File> f, NcFormat format) : format_(format), content_(std::move(f)) {}

  NcFormat format() const { return format_; }
  const ClassicFile* classic() const { return std::get_if<ClassicFile>(&content_); }
  const Nc4File* nc4() const {
    auto p = std::get_if<std::unique_ptr<Nc4File>>(&content_);
    return p ? p->get() : nullptr;
  }

  // The variable at `path`, or VariableNotFound carrying the path as passed.
  common::Result<const NcVariable*, NcError> find_variable(std::string_view path) const;
  common::Result<ArrayF64, NcError> read_variable_f64(std::string_view name, const Selection& selection) const;
  common::Result<ArrayF64, NcError> read_variable_f64_parallel(std::string_view name,
                                                               const Selection& selection) const;
  // A character variable as texts, one per row of its last dimension.
  common::Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const;

 private:
  NcFormat format_;
  std::variant<ClassicFile, std::unique_ptr<Nc4File>> content_;
};

}  // namespace netcdf
