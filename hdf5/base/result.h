// The result type of every fallible operation of the HDF5 reader.
#pragma once

#include "common/result.h"
#include "hdf5/base/error.h"

namespace hdf5 {

template <typename T>
using Result = common::Result<T, Hdf5Error>;

using common::err;

}  // namespace hdf5
