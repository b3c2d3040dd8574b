// NetcdfFile: the one file handle callers use, whatever the file's kind. NetcdfFile::open tells a
// classic file (netcdf/classic) from a netCDF-4 one (netcdf/nc4) by its magic and picks the back-end that
// reads it (detail/backend.h) once; the handle keeps that back-end and the lengths resolved for zero-length
// unlimited dimensions, and hands out NetcdfVariable handles (variable.h), the global attributes and
// character variables as texts. Every failure is a NetcdfError (base/error.h); the metadata types are in
// base/types.h. Opening with HDF5 reader options of the caller's own is in open.h.
//
// Inside the front, includes run one way: this file and variable.h -> detail/ (the back-ends behind one
// interface) -> classic/ and nc4/ -> base/ (model and errors).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"
#include "netcdf/variable.h"

namespace netcdf {

class NetcdfFile;
// How a tape is opened and read (open.h).
struct TapeOptions;
namespace detail {
class Backend;
class PlanSlot;
struct FileAccess;
}  // namespace detail

// Resolved length of each zero-length unlimited dimension, by exact name. Filled once during the open.
using DimensionOverrides = std::unordered_map<std::string, uint64_t>;

class NetcdfFile {
 public:
  // Opens `path` with tape_open_options() (open.h). The only error kind is NetcdfRead, wrapping the
  // failing step's NcError. The path is opened once; every reader of the file shares that open file.
  static common::Result<NetcdfFile, NetcdfError> open(const std::string& path);

  // A handle with final dimension lengths; nothing when the name is unknown or a dimension stays unresolved.
  std::optional<NetcdfVariable> variable(std::string_view name) const;
  // The same lookup with its causes kept: nothing only when the file has no variable of that name; fails
  // when the file's metadata cannot be built (NetcdfRead with the fault's own text) or a dimension's
  // length is unknown (UnresolvedUnlimited, or StreamingRecordCount for a classic header that holds the
  // streaming record count).
  common::Result<std::optional<NetcdfVariable>, NetcdfError> lookup(std::string_view name) const;
  // A copy of the root group's attributes, in file order; fails as NetcdfVariable::attributes() does when
  // the root holds an attribute of a type the netCDF view does not carry.
  common::Result<std::vector<NcAttribute>, NetcdfError> global_attributes() const;
  // A character variable as texts, one per row of its last dimension, its failure wrapped as NetcdfRead.
  common::Result<std::vector<std::string>, NetcdfError> read_strings(std::string_view name) const;

  const std::string& path() const { return path_; }
  NcFormat format() const;
  const std::shared_ptr<const DimensionOverrides>& dimension_overrides() const { return overrides_; }
  // Whether the access layer holds an HDF5 handle of the file: always for netCDF-4, normally not for classic.
  bool has_hdf5_handle() const;
  // The pool the file's reads decode on when not the program's shared one: the pool a netCDF-4 file was
  // opened with (open.h); null for a classic file, whose reads decode nothing on a pool.
  common::WorkerPool* pool() const;

 private:
  // The open (open.cpp), the read plans (read_plan.cpp) and the tests that look at a back-end reach the
  // parts through detail/file_access.h.
  friend struct detail::FileAccess;
  NetcdfFile(std::string path, std::shared_ptr<const detail::Backend> backend,
             std::shared_ptr<const DimensionOverrides> overrides);

  std::string path_;
  std::shared_ptr<const detail::Backend> backend_;
  std::shared_ptr<const DimensionOverrides> overrides_;
  // Where a plan over the file (read_plan.h) is kept for the file's variable handles to find.
  std::shared_ptr<detail::PlanSlot> plan_slot_;
};

}  // namespace netcdf
