// NetcdfVariable: the handle a caller reads one variable through, made by NetcdfFile::variable (see
// netcdf_file.h): final dimension lengths, attributes, and reads as f64 values or texts, whatever the
// file's kind. Every failure is a NetcdfError. Large classic reads are cut into slabs (detail/slab_plan.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace common {
class WorkerPool;
}

namespace netcdf {

using common::ArrayF64;
using common::AxisSelection;
using common::Selection;

class NcFile;
class ReadPlan;
namespace detail {
class PlanSlot;
struct VariableSource;
}  // namespace detail

class NetcdfVariable {
 public:
  // Made by NetcdfFile::variable, which hands in the file's parts and what the back-end resolved for the
  // variable (its dataset, opened once for every read of the handle and its copies; null: nothing).
  // `record` is the file's own metadata record of the variable (its attributes), shared with it rather
  // than copied per handle; never null.
  NetcdfVariable(std::string name, std::vector<NcDimension> dimensions,
                 std::shared_ptr<const NcVariable> record, std::shared_ptr<const NcFile> file,
                 std::shared_ptr<const detail::VariableSource> source,
                 bool has_overridden_dimension, uint8_t nc_type, std::shared_ptr<detail::PlanSlot> plan = nullptr)
      : name_(std::move(name)),
        dimensions_(std::move(dimensions)),
        record_(std::move(record)),
        file_(std::move(file)),
        source_(std::move(source)),
        has_overridden_dimension_(has_overridden_dimension),
        nc_type_(nc_type),
        plan_(std::move(plan)) {}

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

  const std::string& name() const { return name_; }
  const std::vector<NcDimension>& dimensions() const { return dimensions_; }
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
  const std::shared_ptr<const NcFile>& file() const { return file_; }
  bool has_overridden_dimension() const { return has_overridden_dimension_; }
  // The NcType discriminant of the variable.
  uint8_t nc_type() const { return nc_type_; }
  NcType::Kind nc_type_kind() const { return static_cast<NcType::Kind>(nc_type_); }

 private:
  // A plan declared over the variable lists the chunks of the dataset the handle holds.
  friend class ReadPlan;
  // The pool the file's reads decode on; null for the program's shared pool.
  common::WorkerPool* pool() const;
  // What the back-end resolved for the variable (an empty source where the handle was given none).
  const detail::VariableSource& source() const;
  // The read behind both forms; without `out` only checked. A failed read leaves `out` empty.
  common::Result<std::vector<uint64_t>, NetcdfError> read_selection(const Selection& selection,
                                                                    std::vector<double>* out) const;

  std::string name_;
  std::vector<NcDimension> dimensions_;
  std::shared_ptr<const NcVariable> record_;  // never null
  std::shared_ptr<const NcFile> file_;
  std::shared_ptr<const detail::VariableSource> source_;
  bool has_overridden_dimension_ = false;
  uint8_t nc_type_ = 0;
  std::shared_ptr<detail::PlanSlot> plan_;
};

}  // namespace netcdf
