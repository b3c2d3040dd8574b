// The typed slice read of a contiguous dataset (read_contiguous.cpp), for the slice reads of
// read_slice.cpp.
#pragma once

#include "common/ndarray.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/selection.h"

namespace hdf5::detail {

template <typename T>
Result<common::NdArray<T>> read_contiguous(const Dataset& d, const ResolvedSelection& sel);

}  // namespace hdf5::detail
