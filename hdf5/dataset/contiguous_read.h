// The typed slice read of a contiguous dataset (read_contiguous.cpp), for the slice reads of
// read_slice.cpp. Inside the dataset reader only.
#pragma once

#include "common/ndarray.h"
#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/selection.h"

namespace hdf5::detail {

template <typename T>
Result<common::NdArray<T>> read_contiguous(const Dataset& d, const ResolvedSelection& sel);

}  // namespace hdf5::detail
