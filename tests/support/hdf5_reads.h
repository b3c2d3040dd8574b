// The HDF5 reads the tests look at as whole arrays, made through the reader's own calls: the chunked read
// widened to f64 (Dataset::read_slice_parallel_as_f64_into, the read the netCDF-4 view makes) as an array.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "hdf5/dataset/dataset.h"

namespace tovra_test {

// The widened read of `selection` as an array; nothing where the reader gives nothing (a dataset that is
// not chunked, or not of native T, an empty selection, an index that is not stored).
template <typename T>
hdf5::Result<std::optional<common::NdArray<double>>> read_slice_parallel_as_f64(const hdf5::Dataset& d,
                                                                                const common::Selection& selection,
                                                                                hdf5::WorkerPool& pool) {
  using Nothing = std::optional<common::NdArray<double>>;
  std::vector<double> values;
  auto shape = d.read_slice_parallel_as_f64_into<T>(selection, values, pool);
  if (!shape) return common::err(std::move(shape).error());
  if (!*shape) return Nothing();
  auto array = common::NdArray<double>::from_shape_vec(std::move(**shape), std::move(values));
  if (!array) return common::err(hdf5::Hdf5Error::Other("array shape error"));
  return Nothing(std::move(array).value());
}

}  // namespace tovra_test
