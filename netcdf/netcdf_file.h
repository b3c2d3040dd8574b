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
class PlanSlot;
// How a tape is opened and read (open.h).
struct TapeOptions;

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
  // A copy of the root group's attributes, in file order.
  common::Result<std::vector<NcAttribute>, NetcdfError> global_attributes() const;
  // First global attribute of that name.
  std::optional<NcAttribute> global_attribute(std::string_view name) const;
  // A character variable as texts (see NcFile::read_strings), its failure wrapped as NetcdfRead.
  common::Result<std::vector<std::string>, NetcdfError> read_strings(std::string_view name) const;

  const std::string& path() const { return path_; }
  NcFormat format() const;
  // The opened file behind the handle; what it holds is declared in nc_file.h.
  const std::shared_ptr<const NcFile>& file() const { return file_; }
  const std::shared_ptr<const DimensionOverrides>& dimension_overrides() const { return overrides_; }
  // Whether the access layer holds an HDF5 handle of the file: always for netCDF-4, normally not for classic.
  bool has_hdf5_handle() const { return hdf5_ != nullptr; }
  // Where the file keeps the read plan its reads follow (read_plan.h), shared by its variable handles.
  const std::shared_ptr<PlanSlot>& plan_slot() const { return plan_slot_; }

 private:
  friend common::Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path,
                                                                  const TapeOptions& options);

  std::string path_;
  std::shared_ptr<const NcFile> file_;
  std::shared_ptr<const DimensionOverrides> overrides_;
  std::shared_ptr<hdf5::Hdf5File> hdf5_;
  std::shared_ptr<PlanSlot> plan_slot_;
};

// The open tape.
struct OpenedTape {
  NetcdfFile file;
};

// Opens a tape for the globe publisher; a failure is the text "{path}: {message}", the path with invalid
// UTF-8 shown as U+FFFD.
common::Result<OpenedTape, std::string> open_tape(const std::string& path);
// The same with options of the caller's (a chunk-cache budget, a filter registry, a pool).
common::Result<OpenedTape, std::string> open_tape(const std::string& path, const TapeOptions& options);

// The letting go of a tape handed to the worker pool: taking apart the metadata of a tape of thousands of
// variables takes milliseconds, which the caller spends on its own work meanwhile. Dropping the result
// waits for the tape to be gone.
class BackgroundRelease {
 public:
  BackgroundRelease();
  BackgroundRelease(BackgroundRelease&&) noexcept;
  ~BackgroundRelease();

 private:
  friend BackgroundRelease release_in_background(OpenedTape tape);
  struct Task;
  std::unique_ptr<Task> task_;
};
BackgroundRelease release_in_background(OpenedTape tape);

// True when any dimension of the list is a key of the overrides.
bool has_overridden_dimension(const std::vector<NcDimension>& dimensions, const DimensionOverrides& overrides);

// One variable considered when resolving a zero-length dimension D.
struct UnlimitedCandidate {
  uint64_t other_cells = 1;  // product of the other dimensions' lengths (0 counts as 1)
  size_t axis = 0;           // position of D among the variable's dimensions
  uint8_t cls = 2;           // 0: named D; 1: a time-like name ("time", "times", "xtime", ...); 2: other
  const NcVariable* variable = nullptr;
};

// The candidates for dimension `name` among the group's variables, sorted by (class, other_cells) with
// file order kept among equal keys. Variables whose other dimensions overflow are left out.
std::vector<UnlimitedCandidate> unlimited_candidates(const NcGroup& group, std::string_view name);

// The current dimension sizes of the dataset named like a variable; nothing when it cannot be opened.
using DatasetExtents = std::function<std::optional<std::vector<uint64_t>>(const std::string& name)>;

// Resolves every zero-length root dimension from the extents of the datasets that use it. A dimension
// left unresolved is simply absent from the result; nothing here fails.
DimensionOverrides resolve_unlimited_dimensions(const NcGroup& root, const DatasetExtents& extents);

}  // namespace netcdf
