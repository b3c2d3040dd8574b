// One selection of a numeric HDF5 dataset as f64 values: the element type chosen from the datatype, the
// parallel typed read, and every element widened (64-bit integers rounded to nearest, ties to even).
#pragma once

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"

namespace hdf5 {
class Dataset;
}

namespace netcdf::nc4 {

// Every failure, a datatype that is not numeric included, is Hdf5Read with the HDF5 error's text.
common::Result<common::ArrayF64, NetcdfError> read_dataset_slab_f64(const hdf5::Dataset& dataset,
                                                                    const common::Selection& selection);
// The same into `out`, whose values it replaces; returns the shape read. On a failure `out` holds no meaning.
common::Result<std::vector<uint64_t>, NetcdfError> read_dataset_slab_f64_into(const hdf5::Dataset& dataset,
                                                                              const common::Selection& selection,
                                                                              std::vector<double>& out);

// The typed values of one read as f64, shape kept: one pass, one allocation.
template <typename T>
common::ArrayF64 widen_to_f64(common::NdArray<T> array) {
  if constexpr (std::is_same_v<T, double>) {
    return array;
  } else {
    std::vector<uint64_t> shape = array.shape();
    const std::vector<T>& values = array.values();
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<double>(values[i]);
    // The shape and the count came from one array, so they agree.
    return std::move(common::ArrayF64::from_shape_vec(std::move(shape), std::move(out))).value();
  }
}

}  // namespace netcdf::nc4
