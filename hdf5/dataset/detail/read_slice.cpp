// Typed slice reads, sequential and over the worker pool: compact layouts here, contiguous ones in
// read_contiguous.cpp, chunked ones through chunked_read.h.
#include "common/checked.h"
#include "hdf5/dataset/detail/chunked_read.h"
#include "hdf5/dataset/detail/contiguous_read.h"
#include "hdf5/dataset/detail/reads.h"
#include "hdf5/dataset/detail/typed_read.h"

namespace hdf5::detail {

namespace {

// The whole dataset is decoded to T first, then the selected elements are picked one at a time, in
// row-major order of the result. Axes are indexed by the dataset's rank, which relies on
// resolve_selection having rejected a selection of another rank.
template <typename T>
Result<common::NdArray<T>> read_compact(const Dataset& d, const ResolvedSelection& sel) {
  const DatasetDescription& desc = description(d);
  const auto* c = desc.layout.as<DataLayout::Compact>();
  const auto M = desc.dataspace.element_count();
  if (!M) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const auto all, decode_elements<T>(d, c->data, *M, desc.dataspace.dims));
  ASSIGN_OR_RETURN(const uint64_t out_count, checked_product_labeled(sel.axis_counts(), "slice result element count"));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(out_count));
  const auto& dims = desc.dataspace.dims;
  const size_t n = dims.size();
  ASSIGN_OR_RETURN(const auto strides, row_major_strides(dims, "dataset stride"));
  // The position in the result, one entry per axis, with the last axis moving fastest.
  std::vector<uint64_t> idx(n, 0);
  const auto& values = all.values();
  for (uint64_t r = 0; r < out_count; ++r) {
    uint64_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      // On an axis with start 2 and step 3, result position 1 comes from source index 2 + 1 * 3 =
      // 5.
      ASSIGN_OR_RETURN(const uint64_t off, checked_mul_labeled(idx[k], sel.axes[k].step, "slice source index offset"));
      ASSIGN_OR_RETURN(const uint64_t src, checked_add_labeled(sel.axes[k].start, off, "slice source index"));
      at += src * strides[k];
    }
    // An index beyond the decoded values gives a zero-initialised T instead of a read past the
    // end.
    out.push_back(at < values.size() ? values[at] : T{});
    size_t k = n;
    // Advances like an odometer: with counts {2, 3}, {0, 2} overflows its last axis, which resets
    // to 0 and carries, giving {1, 0}. After the last element every axis wraps to 0, and the loop
    // on `r` does the stopping.
    while (k-- > 0) {
      if (++idx[k] < sel.axes[k].count) break;
      idx[k] = 0;
    }
  }
  return shaped<T>(sel.result_shape, std::move(out), "slice shape error");
}

}  // namespace

template <typename T>
Result<common::NdArray<T>> read_slice(const Dataset& d, const common::Selection& selection, WorkerPool* pool,
                                      const PlannedChunks* planned) {
  const DatasetDescription& desc = description(d);
  // Resolved first, so a bad selection is reported ahead of external data.
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, desc.dataspace.dims));
  if (desc.external_data) return err(external_data_error(desc));
  return allocation_guarded([&]() -> Result<common::NdArray<T>> {
    if (desc.layout.as<DataLayout::Compact>()) return read_compact<T>(d, sel);
    if (desc.layout.as<DataLayout::Contiguous>()) return read_contiguous<T>(d, sel);
    return read_chunked<T>(d, sel, pool, planned);
  });
}

// The template bodies live in this source file, so other sources can link only to the types
// instantiated here.
#define HDF5_TYPED_READS(T)                                                                                \
  template Result<common::NdArray<T>> read_slice<T>(const Dataset&, const common::Selection&, WorkerPool*, \
                                                    const PlannedChunks*);
HDF5_FOR_EACH_NATIVE(HDF5_TYPED_READS)

}  // namespace hdf5::detail
