// Typed slice reads, sequential and over the worker pool: compact layouts here, contiguous ones in
// read_contiguous.cpp, chunked ones through chunked_read.h.
#include "common/checked.h"
#include "hdf5/dataset/chunked_read.h"
#include "hdf5/dataset/contiguous_read.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/typed_read.h"

namespace hdf5 {

namespace {

using namespace detail;

// Decodes the whole dataset first, then picks the selected elements in result order, so byte order
// and precision are dealt with once and the loop handles typed values only.
template <typename T>
Result<common::NdArray<T>> read_compact(const Dataset& d, const ResolvedSelection& sel) {
  const auto* c = d.layout.as<DataLayout::Compact>();
  const auto M = d.dataspace.element_count();
  if (!M) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const auto all, d.decode_elements<T>(c->data, *M, d.dataspace.dims));
  // A zero count on one axis makes this zero: the loop does not run and the result is empty.
  ASSIGN_OR_RETURN(const uint64_t out_count, checked_product_labeled(sel.axis_counts(), "slice result element count"));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(out_count));
  const auto& dims = d.dataspace.dims;
  const size_t n = dims.size();
  ASSIGN_OR_RETURN(const auto strides, row_major_strides(dims, "dataset stride"));
  std::vector<uint64_t> idx(n, 0);
  const auto& values = all.values();
  // `idx` counts positions in the result, not in the dataset. With dimensions 3 by 4 (strides 4
  // and 1), rows from 1 with count 2 and columns from 0 with step 2 and count 2, `at` runs through
  // 4, 6, 8, 10.
  for (uint64_t r = 0; r < out_count; ++r) {
    uint64_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      ASSIGN_OR_RETURN(const uint64_t off, checked_mul_labeled(idx[k], sel.axes[k].step, "slice source index offset"));
      ASSIGN_OR_RETURN(const uint64_t src, checked_add_labeled(sel.axes[k].start, off, "slice source index"));
      at += src * strides[k];
    }
    out.push_back(at < values.size() ? values[at] : T{});
    // Advances the last axis first and carries to the one before it when a count is reached. After
    // the final element all axes wrap to zero, and `r` is what ends the loop.
    size_t k = n;
    while (k-- > 0) {
      if (++idx[k] < sel.axes[k].count) break;
      idx[k] = 0;
    }
  }
  // The shape comes from the selection, not from the axis counts, and must hold just as many
  // elements; otherwise this is a shape error.
  return shaped<T>(sel.result_shape, std::move(out), "slice shape error");
}

}  // namespace

// The selection is resolved first, so a bad one is reported even for a dataset with external data.
// The null pool passed on makes the chunked read sequential.
template <typename T>
Result<common::NdArray<T>> Dataset::read_slice(const common::Selection& selection) const {
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (external_data) return err(external_data_error(*this));
  return allocation_guarded([&]() -> Result<common::NdArray<T>> {
    if (layout.as<DataLayout::Compact>()) return read_compact<T>(*this, sel);
    if (layout.as<DataLayout::Contiguous>()) return read_contiguous<T>(*this, sel);
    return read_chunked<T>(*this, sel, nullptr);
  });
}

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice_parallel(const common::Selection& selection, WorkerPool& pool,
                                                        const PlannedChunks* planned) const {
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (external_data) return err(external_data_error(*this));
  // Only chunked reads use the pool. Other layouts take the sequential path, which resolves the
  // selection again and ignores `planned`.
  if (!layout.as<DataLayout::Chunked>()) return read_slice<T>(selection);
  return allocation_guarded([&] { return read_chunked<T>(*this, sel, &pool, planned); });
}

#define HDF5_TYPED_READS(T)                                                                                   \
  template Result<common::NdArray<T>> Dataset::read_slice<T>(const common::Selection&) const;                \
  template Result<common::NdArray<T>> Dataset::read_slice_parallel<T>(const common::Selection&, WorkerPool&, \
                                                                      const PlannedChunks*) const;
// Instantiates both reads for each listed type, since their bodies are not in a header.
HDF5_FOR_EACH_NATIVE(HDF5_TYPED_READS)

}  // namespace hdf5
