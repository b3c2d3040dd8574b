// The reads a Dataset handle forwards to, each defined in a file of its own: the typed slice read
// (read_slice.cpp: compact here, contiguous and chunked layouts through contiguous_read.h and
// chunked_read.h), the chunked read widened to f64 (read_as_f64.cpp) and the whole dataset as stored
// (read_raw.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

// Dataset::read_slice (no pool) and Dataset::read_slice_parallel (a pool, and the chunks a plan worked out
// where given); the pool and the plan serve a chunked layout alone.
template <typename T>
Result<common::NdArray<T>> read_slice(const Dataset& d, const common::Selection& selection, WorkerPool* pool,
                                      const PlannedChunks* planned);

// Dataset::read_slice_parallel_as_f64_into.
template <typename T>
Result<std::optional<std::vector<uint64_t>>> read_slice_as_f64_into(const Dataset& d,
                                                                    const common::Selection& selection,
                                                                    std::vector<double>& into, WorkerPool& pool,
                                                                    const PlannedChunks* planned);

// Dataset::read_raw.
Result<std::vector<uint8_t>> read_raw(const Dataset& d);

}  // namespace hdf5::detail
