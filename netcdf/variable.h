// NetcdfVariable: the handle a caller reads one variable through, made by NetcdfFile::variable (see
// netcdf_file.h): final dimension lengths, attributes, and reads as f64 values or texts, whatever the
// file's kind. Every failure is a NetcdfError. Large classic reads are cut into slabs of at most
// SLAB_ELEMENT_LIMIT elements; the helpers behind that (selection checks, the slab plan) follow the class.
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

namespace hdf5 {
class PendingChunks;
class Dataset;
class Hdf5File;
}  // namespace hdf5

namespace netcdf {

using common::ArrayF64;
using common::AxisSelection;
using common::Selection;

class NcFile;
struct VariablePrefetch;
class ChunksAhead;

// The largest number of elements read from a classic file in one call.
inline constexpr uint64_t SLAB_ELEMENT_LIMIT = 0x100000;

class NetcdfVariable {
 public:
  // Made by NetcdfFile::variable, which hands in the file's parts; `hdf5` is the access layer's own HDF5
  // handle, null when there is none.
  NetcdfVariable(std::string name, std::vector<NcDimension> dimensions, std::vector<NcAttribute> attributes,
                 std::shared_ptr<const NcFile> file, std::shared_ptr<hdf5::Hdf5File> hdf5,
                 bool has_overridden_dimension, uint8_t nc_type)
      : name_(std::move(name)),
        dimensions_(std::move(dimensions)),
        attributes_(std::move(attributes)),
        file_(std::move(file)),
        hdf5_(std::move(hdf5)),
        has_overridden_dimension_(has_overridden_dimension),
        nc_type_(nc_type) {}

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
  // The chunk dimensions of a chunked netCDF-4 variable, one per dimension; nothing for any other.
  std::optional<std::vector<uint64_t>> chunk_shape() const;
  // Lets go of the chunks of this variable that an open ChunkHold keeps and that end at or before ends[i]
  // on every axis i that `ends` names (UINT64_MAX leaves an axis free): the reads that follow will not
  // come back to them.
  void release_chunks_before(std::span<const uint64_t> ends) const;
  // The variable as texts (character variables only), failures wrapped as NetcdfRead.
  common::Result<std::vector<std::string>, NetcdfError> read_strings() const;

  const std::string& name() const { return name_; }
  const std::vector<NcDimension>& dimensions() const { return dimensions_; }
  std::vector<uint64_t> shape() const;
  const std::vector<NcAttribute>& attributes() const { return attributes_; }
  // First attribute of that name, or null.
  const NcAttribute* attribute(std::string_view name) const;
  const std::shared_ptr<const NcFile>& file() const { return file_; }
  bool has_overridden_dimension() const { return has_overridden_dimension_; }
  // The NcType discriminant of the variable.
  uint8_t nc_type() const { return nc_type_; }
  NcType::Kind nc_type_kind() const { return static_cast<NcType::Kind>(nc_type_); }

 private:
  friend ChunksAhead prefetch_chunks_ahead(std::span<const VariablePrefetch> requests);

  // The variable's dataset when it is a chunked dataset of a netCDF-4 file.
  std::optional<hdf5::Dataset> chunked_dataset() const;
  // The read behind both forms; without `out` only checked. A failed read leaves `out` empty.
  common::Result<std::vector<uint64_t>, NetcdfError> read_selection(const Selection& selection,
                                                                    std::vector<double>* out) const;
  // read_selection, leaving `out` as it is on a failure.
  common::Result<std::vector<uint64_t>, NetcdfError> read_selection_in_place(const Selection& selection,
                                                                             std::vector<double>* out) const;

  std::string name_;
  std::vector<NcDimension> dimensions_;
  std::vector<NcAttribute> attributes_;
  std::shared_ptr<const NcFile> file_;
  std::shared_ptr<hdf5::Hdf5File> hdf5_;
  bool has_overridden_dimension_ = false;
  uint8_t nc_type_ = 0;
};

// Selections that reads will soon make, one of a variable each.
struct VariablePrefetch {
  const NetcdfVariable* variable = nullptr;
  Selection selection;
};
// Decodes, over the worker pool, the chunks of netCDF-4 variables that the selections touch, so that an open
// ChunkHold keeps them for the reads that follow; other variables are left alone, and failures are left for
// those reads to report.
void prefetch_chunks(std::span<const VariablePrefetch> requests);

// Chunks decoding ahead on the worker pool (prefetch_chunks_ahead) while the caller goes on; dropping it
// takes the chunks no worker has started and waits for the rest.
class ChunksAhead {
 public:
  ChunksAhead();
  ~ChunksAhead();
  ChunksAhead(ChunksAhead&&) noexcept;
  ChunksAhead& operator=(ChunksAhead&&) noexcept;

 private:
  friend ChunksAhead prefetch_chunks_ahead(std::span<const VariablePrefetch> requests);
  std::unique_ptr<hdf5::PendingChunks> pending_;
};
// prefetch_chunks without waiting for the chunks.
ChunksAhead prefetch_chunks_ahead(std::span<const VariablePrefetch> requests);

// The dimension with its final length: the override for its name, else its own. A zero-length unlimited
// dimension without override is UnresolvedUnlimited.
common::Result<NcDimension, NetcdfError> resolve_dimension(
    const NcDimension& dimension, const std::unordered_map<std::string, uint64_t>& overrides);
common::Result<std::vector<uint64_t>, NetcdfError> resolve_dimension_lengths(
    const std::vector<NcDimension>& dimensions, const std::unordered_map<std::string, uint64_t>& overrides);

// Checks a selection against the lengths and returns its element count.
common::Result<uint64_t, NetcdfError> validate_selection(std::string_view name, const std::vector<uint64_t>& lengths,
                                                         const Selection& selection);

// Cuts a selection into slabs of at most SLAB_ELEMENT_LIMIT elements, in row-major order.
class SlabPlan {
 public:
  static common::Result<SlabPlan, NetcdfError> make(std::string_view name, const std::vector<uint64_t>& lengths,
                                                    const Selection& selection);
  std::optional<Selection> next_slab();

  bool batched() const { return batched_; }
  size_t split_axis() const { return split_axis_; }
  uint64_t slab_length() const { return slab_length_; }
  const Selection& selection() const { return selection_; }
  const std::vector<uint64_t>& counts() const { return counts_; }

 private:
  bool batched_ = false;
  size_t split_axis_ = 0;
  Selection selection_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> counters_;
  uint64_t slab_length_ = 0;
  bool done_ = false;
};

NetcdfError shape_overflow_error(std::string_view name, std::vector<uint64_t> shape);
NetcdfError selection_shape_error(std::string_view name, const common::ShapeError& error);

}  // namespace netcdf
