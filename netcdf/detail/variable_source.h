// Inside the netCDF reader: what a variable's back-end resolved when the variable was looked up, so that
// its reads, the plans declared over it and its band lengths use the dataset opened then instead of
// looking it up by name again. Shared by the copies of a NetcdfVariable handle.
#pragma once

#include <memory>
#include <string_view>

#include "hdf5/hdf5.h"

namespace netcdf {
class NcFile;
namespace nc4 {
struct VariableReadFailure;
}  // namespace nc4
}  // namespace netcdf

namespace netcdf::detail {

struct VariableSource {
  using Opened = hdf5::Result<hdf5::Dataset>;
  // A netCDF-4 variable's dataset, opened through the file's own HDF5 handle by its path (the name without
  // leading or trailing '/'), or the failure of that open, which its reads report. Null for a classic file
  // and for a variable with an overridden dimension, which is read through `second` alone.
  std::shared_ptr<const Opened> dataset;
  // The dataset through the access layer's HDF5 handle by the name as looked up: the variable's second way
  // of being read, and the only one of a variable with an overridden dimension. Null without that handle;
  // the very open of `dataset` where handle and path are the same.
  std::shared_ptr<const Opened> second;
  // `second` goes through the file's own handle.
  bool same_handle = false;

  // The dataset the variable's reads go through first: `dataset`, or `second` where there is no other.
  const std::shared_ptr<const Opened>& read_first() const { return dataset ? dataset : second; }

  // Whether a netCDF-4 variable whose read through `dataset` failed with `failure` is read its second way:
  // through the very same dataset only where the failure's cause is one that way avoids
  // (second_way_may_differ); through another open (another handle or spelling of the name) unless it is a
  // chunked dataset of the file's own handle, which that way would read again as it just failed.
  bool second_way_tried(const nc4::VariableReadFailure& failure) const;
};

// Opens what the variable `name` of `file` is read through: `handle` is the access layer's HDF5 handle
// (null when there is none); `overridden`, whether a dimension's length came from a dataset extent.
VariableSource resolve_variable_source(const NcFile& file, const std::shared_ptr<hdf5::Hdf5File>& handle,
                                       std::string_view name, bool overridden);

// Whether the second way of reading a variable (the dataset read in slabs, its element type from its
// datatype) can end otherwise than the first read, which failed with `failure`, when both go through the
// same opened `dataset`.
bool second_way_may_differ(const hdf5::Dataset& dataset, const nc4::VariableReadFailure& failure);

}  // namespace netcdf::detail
