// NetcdfFile: the one file handle callers use, whatever the file's kind. NetcdfFile::open tells a
// classic file (netcdf/classic) from a netCDF-4 one (netcdf/nc4) by its magic; the handle keeps the opened
// NcFile, the lengths resolved for zero-length unlimited dimensions and the access layer's HDF5 handle, and
// hands out NetcdfVariable handles (variable.h), the global attributes and character variables as texts.
// Every failure is a NetcdfError (base/error.h); the metadata types are in base/types.h. Opening with HDF5
// reader options of the caller's own is in open.h.
//
// Inside the front, includes run one way: this file and variable.h -> nc_file.h (NcFile over the two
// back-ends) -> classic/ and nc4/ -> base/ (model and errors).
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

namespace hdf5 {
class Hdf5File;
struct OpenOptions;
}  // namespace hdf5

namespace netcdf {

class NcFile;
class NetcdfFile;
class ReadPlan;
// How a tape is opened and read (open.h).
struct TapeOptions;
namespace detail {
class PlanSlot;
}  // namespace detail

// Resolved length of each zero-length unlimited dimension, by exact name. Filled once during the open.
using DimensionOverrides = std::unordered_map<std::string, uint64_t>;

class NetcdfFile {
 public:
  // Opens `path` with tape_open_options() (open.h). The only error kind is NetcdfRead, wrapping the
  // failing step's NcError. The path is opened once; every reader of the file shares that open file.
  static common::Result<NetcdfFile, NetcdfError> open(const std::string& path);

  // A handle over a file already parsed (harnesses and tests that parse bytes they hold), without an HDF5
  // handle of the access layer.
  NetcdfFile(std::string path, std::shared_ptr<const NcFile> file, std::shared_ptr<const DimensionOverrides> o);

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
  // A character variable as texts (see NcFile::read_strings), its failure wrapped as NetcdfRead.
  common::Result<std::vector<std::string>, NetcdfError> read_strings(std::string_view name) const;

  const std::string& path() const { return path_; }
  NcFormat format() const;
  // The opened file behind the handle; what it holds is declared in nc_file.h.
  const std::shared_ptr<const NcFile>& file() const { return file_; }
  const std::shared_ptr<const DimensionOverrides>& dimension_overrides() const { return overrides_; }
  // Whether the access layer holds an HDF5 handle of the file: always for netCDF-4, normally not for classic.
  bool has_hdf5_handle() const { return hdf5_ != nullptr; }

 private:
  // A plan over the file (read_plan.h) is kept where the file's variable handles find it.
  friend class ReadPlan;
  const std::shared_ptr<detail::PlanSlot>& plan_slot() const { return plan_slot_; }
  friend common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path,
                                                                  const TapeOptions& options);

  std::string path_;
  std::shared_ptr<const NcFile> file_;
  std::shared_ptr<const DimensionOverrides> overrides_;
  std::shared_ptr<hdf5::Hdf5File> hdf5_;
  std::shared_ptr<detail::PlanSlot> plan_slot_;
};

}  // namespace netcdf
