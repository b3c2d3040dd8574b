// Inside the netCDF reader: the HDF5 side of a variable's reads. What a back-end resolves for a variable
// when it is looked up (its datasets, each opened once for every read of the handle and its copies), and
// the reads through the access layer's HDF5 handle: `read_hdf5_variable`, the one way of a variable with an
// overridden dimension (every variable of a WRF tape: netCDF-C writes the unlimited dimension's scale with
// extent 0) and the fallback of a read that failed, and `read_dataset_selection` below it. The netCDF-4
// back-end (nc4_backend.cpp) reads through both; a classic file that also opens as HDF5 (classic_backend.cpp)
// through the access layer's handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/result.h"
#include "hdf5/hdf5.h"
#include "netcdf/base/error.h"

namespace netcdf::nc4 {
struct VariableReadFailure;
}  // namespace netcdf::nc4

namespace netcdf::detail {

struct VariableSource {
  using Opened = hdf5::Result<hdf5::Dataset>;
  // A netCDF-4 variable's dataset, opened through the file's own HDF5 handle by its path (the name without
  // leading or trailing '/'), or the failure of that open, which its reads report. Null for a classic file
  // and for a variable with an overridden dimension, which is read through `access` alone.
  std::shared_ptr<const Opened> dataset;
  // The dataset through the access layer's HDF5 handle by the name as looked up: what read_hdf5_variable
  // reads. Null without that handle; the very open of `dataset` where handle and path are the same.
  std::shared_ptr<const Opened> access;
  // `access` goes through the file's own handle.
  bool same_handle = false;

  // The dataset the variable's reads go through first: `dataset`, or `access` where there is no other.
  const std::shared_ptr<const Opened>& read_first() const { return dataset ? dataset : access; }

  // Whether a netCDF-4 variable whose read through `dataset` failed with `failure` falls back to
  // read_hdf5_variable: through the very same dataset only where the failure's cause is one that read
  // avoids (fallback_may_differ); through another open (another handle or spelling of the name) unless it
  // is a chunked dataset of the file's own handle, which would be read again as it just failed.
  bool falls_back(const nc4::VariableReadFailure& failure) const;
};

// Opens what the variable `name` is read through: `own` is a netCDF-4 file's own HDF5 handle (null for a
// classic file), `access` the access layer's HDF5 handle (null when there is none); `overridden`, whether a
// dimension's length came from a dataset extent.
VariableSource resolve_variable_source(const std::shared_ptr<hdf5::Hdf5File>& own,
                                       const std::shared_ptr<hdf5::Hdf5File>& access, std::string_view name,
                                       bool overridden);

// Whether read_hdf5_variable through the very same dataset can end otherwise than the typed read of a
// netCDF-4 variable, which failed with `failure`.
bool fallback_may_differ(const hdf5::Dataset& dataset, const nc4::VariableReadFailure& failure);

// Why read_hdf5_variable is called, which decides how it reports a dataset it cannot reach: as the
// fallback of a read that failed (VariableNotFound, which the caller drops for the first failure), or as
// the one way of a variable with an overridden dimension (Hdf5Read: its dimensions cannot be validated).
enum class Hdf5ReadFor { kFallback, kOverriddenDimension };

// The variable `name` through its dataset of the access layer's handle (`source.access`): the selection,
// checked against the variable's `lengths` by the caller, checked again against the dataset's own extents,
// then read_dataset_selection. Without `out` only those checks (HDF5 data cannot be checked without
// decoding it). On the pool when given (the program's shared pool when null).
common::Result<std::vector<uint64_t>, NetcdfError> read_hdf5_variable(
    const VariableSource& source, Hdf5ReadFor why, std::string_view name, const std::vector<uint64_t>& lengths,
    const common::Selection& selection, std::vector<double>* out, hdf5::WorkerPool* pool,
    const hdf5::PlannedChunks* planned);

// One selection of an opened dataset into `out`, whose values it replaces, its element type from its
// datatype: a chunked dataset in one parallel read (its chunks are the unit of work), a compact or
// contiguous one in slabs of at most SLAB_ELEMENT_LIMIT elements appended in turn. Named by the dataset's
// path in its messages.
common::Result<std::vector<uint64_t>, NetcdfError> read_dataset_selection(const hdf5::Dataset& dataset,
                                                                          const common::Selection& selection,
                                                                          std::vector<double>& out,
                                                                          hdf5::WorkerPool* pool,
                                                                          const hdf5::PlannedChunks* planned);

}  // namespace netcdf::detail
