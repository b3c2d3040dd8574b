// NetcdfVariable: the handle a caller reads one variable through, made by NetcdfFile::variable (see
// netcdf_file.h): final dimension lengths, attributes, and reads as f64 values or texts, whatever the
// file's kind. Every failure is a NetcdfError. The handle holds what its lookup found (detail/backend.h:
// the variable's record, its back-end and the datasets opened for its reads), so that a read looks
// nothing up again. A read checks the selection against the final lengths, matches itself to the file's
// plan (read_plan.h) and hands the rest to the back-end's one read as f64 (variable.cpp): on a WRF tape,
// whose every netCDF-4 variable has an overridden dimension, that read's named branch for it
// (detail/nc4_backend.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace common {
class WorkerPool;
}  // namespace common

namespace netcdf {

using common::ArrayF64;
using common::AxisSelection;
using common::Selection;

namespace detail {
struct FileAccess;
struct VariableState;
}  // namespace detail

class NetcdfVariable {
 public:
  // The whole variable as f64 values with its shape.
  common::Result<ArrayF64, NetcdfError> read_f64() const;
  // One selection of the variable (one entry per dimension) into `out`, whose values it replaces and whose
  // capacity it keeps, so that one buffer serves read after read (a netCDF-4 read of the size `out` already
  // holds neither clears it nor faults it in again); returns the shape of what was read. A failed read
  // leaves `out` empty.
  common::Result<std::vector<uint64_t>, NetcdfError> read_f64(const Selection& selection,
                                                              std::vector<double>& out) const;
  // Fails as read_f64() would, without holding the values: for a classic file every check of the read,
  // down to the place of each block in the file, with nothing decoded; for other formats the checks made
  // before any data is read. Returns the shape of the whole read.
  common::Result<std::vector<uint64_t>, NetcdfError> check_read_f64() const;
  // A length along `axis` near `wanted` (at least 1) by which consecutive bands of reads cut the variable's
  // storage evenly: a whole number of its chunks' length on that axis where it is chunked, else `wanted`.
  uint64_t band_length(size_t axis, uint64_t wanted) const;
  // The variable as texts (character variables only), failures wrapped as NetcdfRead.
  common::Result<std::vector<std::string>, NetcdfError> read_strings() const;

  const std::string& name() const;
  const std::vector<NcDimension>& dimensions() const;
  std::vector<uint64_t> shape() const;
  // The extents the variable's data is stored with, where they are its own: a netCDF-4 variable's dataset
  // may hold fewer records than its unlimited dimension counts (records never written, shorter along
  // that axis or absent). Nothing for a classic file or a dataset that did not open.
  std::optional<std::vector<uint64_t>> stored_shape() const;
  // The attributes in file order; fails (NetcdfRead) when the variable holds an attribute of a type the
  // netCDF view does not carry, whichever attribute is asked for, as the list is then not the file's.
  common::Result<const std::vector<NcAttribute>*, NetcdfError> attributes() const;
  // First attribute of that name, or null; fails as attributes() does.
  common::Result<const NcAttribute*, NetcdfError> attribute(std::string_view name) const;
  bool has_overridden_dimension() const;
  // The NcType discriminant of the variable.
  uint8_t nc_type() const;
  NcType::Kind nc_type_kind() const { return static_cast<NcType::Kind>(nc_type()); }

 private:
  // Made by NetcdfFile::variable (and by hand in tests), through detail/file_access.h.
  friend struct detail::FileAccess;
  explicit NetcdfVariable(std::shared_ptr<const detail::VariableState> state) : state_(std::move(state)) {}

  // The read behind both forms; without `out` only checked. A failed read leaves `out` empty.
  common::Result<std::vector<uint64_t>, NetcdfError> read_selection(const Selection& selection,
                                                                    std::vector<double>* out) const;

  std::shared_ptr<const detail::VariableState> state_;  // never null
};

}  // namespace netcdf
