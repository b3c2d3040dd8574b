// The typed read of a chunked dataset, shared by the slice reads (read_slice.cpp) and the read widened to
// f64 (read_as_f64.cpp): the plan of a read made once (window, listed chunks, copy geometry), the loop
// that fetches each listed chunk's bytes (from the file where it is stored as decoded, from the stream a
// plan set up for it, else decoded through the file's chunk cache) and hands them to the copy loop
// (slice_copy.h), and the typed read from a plan.
#pragma once

#include <cstdint>

#include "common/ndarray.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/planned_chunks.h"
#include "hdf5/dataset/detail/selection.h"
#include "hdf5/dataset/detail/slice_copy.h"

namespace hdf5::detail {

// The shared setup of a chunked read, made once: window, listed chunks, strides, copy plan.
struct ChunkedPlan {
  const Dataset* dataset = nullptr;
  SharedLocations locations;
  SliceCopyPlan copy;
  bool all_present = false;
  // Every value of the result comes from a row copy: every chunk of the selection stored, every step 1.
  bool rows_cover_result() const { return copy.unit_stride && all_present; }
};

// The window and its chunks are those of `planned` where a plan worked them out for this read (of the same
// chunk index), else worked out here.
Result<ChunkedPlan> plan_chunked(const Dataset& d, const ResolvedSelection& sel, const PlannedChunks* planned);

// Runs the per-chunk copy over the listed chunks: on the pool when given, else on this thread. Rows go
// through Sink (CopyRows, or WidenRows<T> for a native T); where `rows` is false (a selection with a step
// above 1), CopyRows copies element by element.
template <typename Sink>
Result<void> run_loop(const ChunkedPlan& p, SliceOutput out, bool rows, WorkerPool* pool);

// The typed chunked read from a plan already made. `result_bytes` is the selection's size as stored.
template <typename T>
Result<common::NdArray<T>> read_planned(const Dataset& d, const ResolvedSelection& sel, const ChunkedPlan& p,
                                        uint64_t result_bytes, WorkerPool* pool);

// The typed read of a chunked dataset, on the pool when given, of the chunks planned for it when given.
template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool,
                                        const PlannedChunks* planned = nullptr);

}  // namespace hdf5::detail
