// The one interface the front (NetcdfFile, NetcdfVariable, ReadPlan) sees a file's kind through: a classic
// file (classic_backend.cpp) or a netCDF-4 one (nc4_backend.cpp), chosen once when the file is opened
// (open.cpp). Each back-end answers the lookups, the checks and the f64 read of a variable, its band
// length and the read plan's hooks its own way, so that no file outside the back-ends tells the kinds
// apart or looks at how HDF5 lays out a dataset. Immutable after opening apart from the netCDF-4 metadata
// once-cells; shared by a NetcdfFile and every handle it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace common {
class WorkerPool;
}  // namespace common
namespace hdf5 {
class Dataset;
namespace detail {
struct PlannedChunks;
}  // namespace detail
using detail::PlannedChunks;
}  // namespace hdf5

namespace netcdf::detail {

class Backend;
class PlanSlot;
struct VariableSource;

// What a variable's handle holds: what its lookup found, shared by the handle's copies and by the plans
// declared over it. Immutable.
struct VariableState {
  std::string name;                          // as looked up
  std::vector<NcDimension> dimensions;       // with their final lengths
  std::shared_ptr<const NcVariable> record;  // the file's own record (its attributes); null only for a handle made by hand
  std::shared_ptr<const Backend> backend;    // never null
  std::shared_ptr<const VariableSource> source;  // what the back-end resolved for the reads; null: nothing
  bool has_overridden_dimension = false;     // a dimension's length came from a dataset extent
  uint8_t nc_type = 0;                       // the NcType discriminant
  std::shared_ptr<PlanSlot> plan;            // the file's, where a plan over it is kept; may be null

  std::vector<uint64_t> lengths() const;
  // The source, or an empty one where there is none.
  const VariableSource& source_or_none() const;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual NcFormat format() const = 0;
  // Whether the back-end holds an HDF5 handle of the file: always for netCDF-4, normally not for classic.
  virtual bool has_hdf5_handle() const = 0;

  // The variable at `path`, or VariableNotFound carrying the path as passed; a netCDF-4 file builds its
  // whole metadata tree on the first lookup.
  virtual common::Result<const NcVariable*, NcError> find_variable(std::string_view path) const = 0;
  // The root group alone: the classic root, or the netCDF-4 root group built on first use.
  virtual common::Result<const NcGroup*, NcError> root_group() const = 0;
  // A character variable as texts, one per row of its last dimension.
  virtual common::Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const = 0;
  // What a lookup reports for the dimension `dimension` whose length stayed unknown, `unresolved` being
  // the UnresolvedUnlimited of its resolution.
  virtual NetcdfError unresolved_dimension(const NcDimension& dimension, NetcdfError unresolved) const;
  // What the reads of the variable `name` go through, resolved once when it is looked up; `overridden`:
  // whether a dimension's length came from a dataset extent.
  virtual std::shared_ptr<const VariableSource> resolve_source(std::string_view name, bool overridden) const = 0;

  // One selection of the variable, already checked against its lengths and holding `count` elements, read
  // into `out` (whose values it replaces) or, without `out`, only checked as far as the back-end can
  // without reading values; returns the shape of what was read. `planned`: the chunks a plan worked out
  // for the read (null: none). On a failure `out` holds no meaning.
  virtual common::Result<std::vector<uint64_t>, NetcdfError> read_f64(const VariableState& variable,
                                                                      const common::Selection& selection,
                                                                      uint64_t count, std::vector<double>* out,
                                                                      const hdf5::PlannedChunks* planned) const = 0;
  // A length along `axis` near `wanted` (at least 1) that cuts the variable's storage evenly.
  virtual uint64_t band_length(const VariableState& variable, size_t axis, uint64_t wanted) const = 0;
  // The extents the variable's data is stored with, where they are its own.
  virtual std::optional<std::vector<uint64_t>> stored_shape(const VariableState& variable) const = 0;
  // The pool the file's reads decode on; null for the program's shared pool.
  virtual common::WorkerPool* pool() const = 0;

  // The read plan's hooks. The pool a plan decodes the file's chunks ahead on; null where the file has no
  // chunks to plan, so that a plan over it does nothing.
  virtual common::WorkerPool* plan_pool() const = 0;
  // The dataset whose stored chunks a plan lists for the variable's reads; null where there is none (a
  // plan then leaves those reads to themselves, which report any failure).
  virtual const hdf5::Dataset* planned_dataset(const VariableState& variable) const = 0;
};

}  // namespace netcdf::detail
