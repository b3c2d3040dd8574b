// The HDF5 reader runs its chunk decoding on the program's one worker pool (common/worker_pool.h); this
// header names how an exception escaping a loop body becomes an Hdf5Error.
#pragma once

#include <string>

#include "common/worker_pool.h"
#include "hdf5/base/error.h"
#include "hdf5/base/result.h"

template <>
struct common::WorkerPoolError<hdf5::Hdf5Error> {
  static hdf5::Hdf5Error from_exception(std::string text) { return hdf5::Hdf5Error::Other(std::move(text)); }
};

namespace hdf5 {

using common::available_processors;
using common::WorkerPool;

}  // namespace hdf5
