// The typed read of a chunked dataset: its plan, the loop that fetches each chunk's bytes and hands them to
// the copy loop, and the read from the plan. A chunk is fetched one of three ways: a chunk stored as
// decoded, read with every step 1, as the one run of its stored bytes that holds the selected rows; a
// chunk a plan reads as a stream, as the run of its decoded bytes that holds them; any other, decoded
// whole through the file's chunk cache. What a way cannot give is read whole, so that it fails as the
// read of the chunk does.
#include "hdf5/dataset/detail/chunked_read.h"

#include <type_traits>

#include "common/checked.h"
#include "common/huge_pages.h"
#include "hdf5/dataset/detail/chunk_stream.h"
#include "hdf5/dataset/detail/fill.h"
#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/dataset/detail/read_chunk.h"
#include "hdf5/dataset/detail/stored_bytes.h"
#include "hdf5/dataset/detail/typed_read.h"

namespace hdf5::detail {

namespace {

// The rows of one chunk that fall in the selection (every step 1), copied through Sink.
template <typename Sink>
Result<void> copy_chunk_rows(const Dataset& d, const ChunkLocation& location, const SliceCopyPlan& plan,
                             SliceOutput out) {
  if (stored_as_decoded(d, location)) {
    if (const auto run = rows_run(location.offsets, plan)) {
      if (const auto at = common::checked_add(location.address, run->offset)) {
        ByteView own;
        if (auto bytes = read_stored(*file_of(d).storage, *at, run->length, own); bytes.ok()) {
          return copy_rows_from<Sink>(*bytes, location.offsets, plan, out, run->offset);
        }
      }
      // A failed read is made again whole below, to fail as a read of the chunk does.
    }
  } else if (const auto stream = chunk_stream(d, location)) {
    // A planned read of a chunk read as a stream: the bytes of its rows alone. What the stream cannot give
    // is read whole below.
    if (const auto run = rows_run(location.offsets, plan)) {
      if (auto bytes = stream->take(*run)) {
        auto copied = copy_rows_from<Sink>(*bytes, location.offsets, plan, out, run->offset);
        stream->give_back(std::move(*bytes));
        return copied;
      }
    }
  }
  ASSIGN_OR_RETURN(const SharedBytes bytes, read_chunk(d, location));
  return copy_rows_from<Sink>(*bytes, location.offsets, plan, out);
}

// The selected elements of one chunk, or its rows when the selection has unit stride.
Result<void> copy_chunk_strided(const Dataset& d, const ChunkLocation& location, const SliceCopyPlan& plan,
                                SliceOutput out) {
  if (plan.unit_stride) return copy_chunk_rows<CopyRows>(d, location, plan, out);
  ASSIGN_OR_RETURN(const SharedBytes bytes, read_chunk(d, location));
  return copy_strided_from(*bytes, location.offsets, plan, out);
}

}  // namespace

Result<ChunkedPlan> plan_chunked(const Dataset& dataset, const ResolvedSelection& sel, const PlannedChunks* planned) {
  const DatasetDescription& d = description(dataset);
  ChunkedPlan p;
  p.dataset = &dataset;
  const auto& dims = d.dataspace.dims;
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  auto& plan = p.copy;
  if (d.fill_value) plan.fill = *d.fill_value;
  plan.chunk.assign(chunk.begin(), chunk.end());
  if (planned && !planned->fits(d)) planned = nullptr;
  const ChunkWindow window = planned ? planned->window : chunk_window_of(sel, plan.chunk);
  plan.element_size = d.element_size(file_of(dataset).offset_size());
  if (planned) {
    p.locations = planned->locations;
  } else {
    ASSIGN_OR_RETURN(p.locations, chunk_locations(dataset, &window));
  }
  plan.dims = dims;
  plan.axes = sel.axes;
  plan.unit_stride = sel.unit_stride();
  const auto counts = sel.axis_counts();
  ASSIGN_OR_RETURN(plan.result_strides, row_major_strides(counts, "result stride"));
  ASSIGN_OR_RETURN(plan.chunk_strides, row_major_strides(plan.chunk, "chunk stride"));
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(plan.chunk, "chunk element count"));
  ASSIGN_OR_RETURN(plan.full_chunk_bytes, checked_mul_labeled(elements, plan.element_size, "chunk byte size"));
  if (plan.unit_stride) {
    ASSIGN_OR_RETURN(const uint64_t want, selected_chunk_count(window.first, window.last));
    p.all_present = p.locations.size() == want;
  }
  return p;
}

template <typename Sink>
Result<void> run_loop(const ChunkedPlan& p, SliceOutput out, bool rows, WorkerPool* pool) {
  const Dataset& d = *p.dataset;
  auto body = [&](size_t i) -> Result<void> {
    if constexpr (std::is_same_v<Sink, CopyRows>) {
      return rows ? copy_chunk_rows<CopyRows>(d, p.locations[i], p.copy, out)
                  : copy_chunk_strided(d, p.locations[i], p.copy, out);
    } else {
      return copy_chunk_rows<Sink>(d, p.locations[i], p.copy, out);
    }
  };
  if (pool) return pool->parallel_for_helped(p.locations.size(), body);
  for (size_t i = 0; i < p.locations.size(); ++i) RETURN_IF_ERROR(body(i));
  return {};
}

template <typename T>
Result<common::NdArray<T>> read_planned(const Dataset& d, const ResolvedSelection& sel, const ChunkedPlan& p,
                                        uint64_t result_bytes, WorkerPool* pool) {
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
    buffer = fill_buffer(description(d), result_bytes);
  }
  RETURN_IF_ERROR(run_loop<CopyRows>(p, SliceOutput{buffer.data(), result_bytes}, p.rows_cover_result(), pool));
  return decode_elements<T>(d, buffer, sel.element_count, sel.result_shape);
}

template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool,
                                        const PlannedChunks* planned) {
  if (sel.element_count == 0) return fill_result<T>(d, 0, sel.result_shape);
  const auto* ch = description(d).layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return fill_result<T>(d, sel.element_count, sel.result_shape);
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(const ChunkedPlan p, plan_chunked(d, sel, planned));
  return read_planned<T>(d, sel, p, result_bytes, pool);
}

template Result<void> run_loop<CopyRows>(const ChunkedPlan&, SliceOutput, bool, WorkerPool*);

#define HDF5_CHUNKED_READS(T)                                                                                   \
  template Result<void> run_loop<WidenRows<T>>(const ChunkedPlan&, SliceOutput, bool, WorkerPool*);            \
  template Result<common::NdArray<T>> read_planned<T>(const Dataset&, const ResolvedSelection&,                \
                                                      const ChunkedPlan&, uint64_t, WorkerPool*);              \
  template Result<common::NdArray<T>> read_chunked<T>(const Dataset&, const ResolvedSelection&, WorkerPool*,   \
                                                      const PlannedChunks*);
HDF5_FOR_EACH_NATIVE(HDF5_CHUNKED_READS)

}  // namespace hdf5::detail
