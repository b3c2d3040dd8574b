// The typed read of a chunked dataset, shared by the slice reads (read_slice.cpp) and the read widened to
// f64 (read_as_f64.cpp): the plan of a read made once (window, listed chunks, copy geometry), the loop
// that runs the copy of each listed chunk, and the typed read from a plan. Inside the dataset reader only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/ndarray.h"
#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/selection.h"
#include "hdf5/dataset/slice_copy.h"
#include "hdf5/dataset/planned_chunks.h"

namespace hdf5::detail {

// The shared setup of a chunked read, made once: window, listed chunks, strides, copy plan.
struct ChunkedPlan {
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
// through Sink; element-by-element copies (a selection with a step above 1) only ever copy.
template <typename Sink>
Result<void> run_loop(const ChunkedPlan& p, SliceOutput out, bool rows, WorkerPool* pool) {
  auto body = [&](size_t i) -> Result<void> {
    if constexpr (std::is_same_v<Sink, CopyRows>) {
      return rows ? copy_chunk_rows<CopyRows>(p.locations[i], p.copy, out)
                  : copy_chunk_strided(p.locations[i], p.copy, out);
    } else {
      return copy_chunk_rows<Sink>(p.locations[i], p.copy, out);
    }
  };
  if (pool) return pool->parallel_for_helped(p.locations.size(), body);
  for (size_t i = 0; i < p.locations.size(); ++i) RETURN_IF_ERROR(body(i));
  return {};
}

// The typed chunked read from a plan already made. `result_bytes` is the selection's size as stored.
template <typename T>
Result<common::NdArray<T>> read_planned(const Dataset& d, const ResolvedSelection& sel, const ChunkedPlan& p,
                                        uint64_t result_bytes, WorkerPool* pool);

// The typed read of a chunked dataset, on the pool when given, of the chunks planned for it when given.
template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool,
                                        const PlannedChunks* planned = nullptr);

}  // namespace hdf5::detail
