// The typed read of a chunked dataset: its plan, the loop over its chunks and the read from the plan.
#include "hdf5/dataset/chunked_read.h"

#include "common/checked.h"
#include "common/huge_pages.h"
#include "hdf5/dataset/typed_read.h"

namespace hdf5::detail {

// Gathers what the copy loop needs to place chunk rows in the result, with each product checked
// for overflow. The plan keeps a pointer to `d`, not a copy, so the dataset must outlive it.
Result<ChunkedPlan> plan_chunked(const Dataset& d, const ResolvedSelection& sel, const PlannedChunks* planned) {
  ChunkedPlan p;
  const auto& dims = d.dataspace.dims;
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  auto& plan = p.copy;
  plan.dataset = &d;
  plan.chunk.assign(chunk.begin(), chunk.end());
  // A plan that does not fit this dataset is dropped, not reported: window and locations are then
  // worked out from the selection as if none had been given.
  if (planned && !planned->fits(d)) planned = nullptr;
  const ChunkWindow window = planned ? planned->window : chunk_window_of(sel, plan.chunk);
  plan.element_size = d.element_size();
  if (planned) {
    p.locations = planned->locations;
  } else {
    ASSIGN_OR_RETURN(p.locations, d.chunk_locations(&window));
  }
  plan.dims = dims;
  plan.axes = sel.axes;
  plan.unit_stride = sel.unit_stride();
  const auto counts = sel.axis_counts();
  ASSIGN_OR_RETURN(plan.result_strides, row_major_strides(counts, "result stride"));
  ASSIGN_OR_RETURN(plan.chunk_strides, row_major_strides(plan.chunk, "chunk stride"));
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(plan.chunk, "chunk element count"));
  ASSIGN_OR_RETURN(plan.full_chunk_bytes, checked_mul_labeled(elements, plan.element_size, "chunk byte size"));
  // Only a unit-stride selection is sure to touch each chunk in its window; a larger step can pass
  // over whole chunks. With chunks of 4, elements 3 to 9 touch three chunks, so two locations mean
  // one is missing and its part of the result needs the fill value.
  if (plan.unit_stride) {
    ASSIGN_OR_RETURN(const uint64_t want, selected_chunk_count(window.first, window.last));
    p.all_present = p.locations.size() == want;
  }
  return p;
}

template <typename T>
Result<common::NdArray<T>> read_planned(const Dataset& d, const ResolvedSelection& sel, const ChunkedPlan& p,
                                        uint64_t result_bytes, WorkerPool* pool) {
  // Rows that cover the result in native form are copied straight into the typed values, with no
  // fill beforehand and no decoding afterwards.
  if (p.rows_cover_result() && is_native<T>(d)) {
    ASSIGN_OR_RETURN(const uint64_t typed_bytes,
                     checked_mul_labeled(sel.element_count, sizeof(T), "typed slice result size in bytes"));
    auto values = common::hinted_vector<T>(static_cast<size_t>(sel.element_count));
    RETURN_IF_ERROR(run_loop<CopyRows>(p, SliceOutput{reinterpret_cast<uint8_t*>(values.data()), typed_bytes}, true,
                                       pool));
    return shaped<T>(sel.result_shape, std::move(values), "array shape error");
  }
  std::vector<uint8_t> buffer;
  if (p.rows_cover_result()) {
    buffer = common::hinted_vector<uint8_t>(static_cast<size_t>(result_bytes));
  } else {
    // Elements that no chunk row writes keep what is laid here, so the fill has to come before the
    // copy loop.
    buffer = d.fill_buffer(result_bytes);
  }
  RETURN_IF_ERROR(run_loop<CopyRows>(p, SliceOutput{buffer.data(), result_bytes}, p.rows_cover_result(), pool));
  // The fill is in stored form like the chunk bytes, so one pass decodes both: a big-endian u16
  // held as 01 02 becomes 258.
  return d.decode_elements<T>(buffer, sel.element_count, sel.result_shape);
}

// Needs a chunked layout, as `ch` is used unchecked. An empty selection and an undefined index
// address are both answered before any chunk is looked up.
template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool,
                                        const PlannedChunks* planned) {
  if (sel.element_count == 0) return d.fill_result<T>(0, sel.result_shape);
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return d.fill_result<T>(sel.element_count, sel.result_shape);
  const uint64_t E = d.element_size();
  // Counted in stored element size, which sizes the byte buffer; the typed path checks its own
  // product with sizeof(T).
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(const ChunkedPlan p, plan_chunked(d, sel, planned));
  return read_planned<T>(d, sel, p, result_bytes, pool);
}

#define HDF5_CHUNKED_READS(T)                                                                                   \
  template Result<common::NdArray<T>> read_planned<T>(const Dataset&, const ResolvedSelection&,                \
                                                      const ChunkedPlan&, uint64_t, WorkerPool*);              \
  template Result<common::NdArray<T>> read_chunked<T>(const Dataset&, const ResolvedSelection&, WorkerPool*,   \
                                                      const PlannedChunks*);
// The template bodies are visible only here, so a type left out of the list compiles in callers
// but fails to link.
HDF5_FOR_EACH_NATIVE(HDF5_CHUNKED_READS)

}  // namespace hdf5::detail
