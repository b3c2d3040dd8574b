// The parallel read of a chunked dataset of native T with every value widened to f64: widened as the rows
// are copied out of the chunks where every value comes from a row copy, otherwise read typed from the same
// plan and widened after.
#include <optional>

#include "common/checked.h"
#include "common/huge_pages.h"
#include "hdf5/dataset/detail/chunked_read.h"
#include "hdf5/dataset/detail/reads.h"
#include "hdf5/dataset/detail/typed_read.h"

namespace hdf5::detail {

namespace {

// The widening read into `values`: false, with `values` untouched, when the dataset is not native T, the
// selection is empty or of a scalar, or the chunk index is not stored. Where every value comes from a row
// copy (every chunk stored, every step 1), the rows are widened as they are copied and `values` is only
// sized: a fresh buffer is hinted for huge pages, a reused one keeps what it held until the copy overwrites
// it. Otherwise the plan already made serves the typed read, whose values are widened after it.
template <typename T>
Result<bool> read_chunked_as_f64_into(const Dataset& d, const ResolvedSelection& sel, WorkerPool& pool,
                                      std::vector<double>& values, const PlannedChunks* planned) {
  const DatasetDescription& desc = description(d);
  if (sel.element_count == 0 || desc.dataspace.dims.empty() || !is_native<T>(d)) return false;
  const auto* ch = desc.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return false;
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(const ChunkedPlan p, plan_chunked(d, sel, planned));
  const auto wide_bytes = common::checked_mul(sel.element_count, sizeof(double));
  if (!p.rows_cover_result() || !wide_bytes) {
    if (desc.external_data) return err(external_data_error(desc));
    ASSIGN_OR_RETURN(common::NdArray<T> typed, read_planned<T>(d, sel, p, result_bytes, &pool));
    common::widen_values_into(std::move(typed), values);
    return true;
  }
  const auto n = static_cast<size_t>(sel.element_count);
  if (values.capacity() < n) {
    values = common::hinted_vector<double>(n);
  } else {
    values.resize(n);
  }
  RETURN_IF_ERROR(
      run_loop<WidenRows<T>>(p, SliceOutput{reinterpret_cast<uint8_t*>(values.data()), *wide_bytes}, true, &pool));
  return true;
}

}  // namespace

template <typename T>
Result<std::optional<std::vector<uint64_t>>> read_slice_as_f64_into(const Dataset& d,
                                                                    const common::Selection& selection,
                                                                    std::vector<double>& into, WorkerPool& pool,
                                                                    const PlannedChunks* planned) {
  const DatasetDescription& desc = description(d);
  ASSIGN_OR_RETURN(ResolvedSelection sel, resolve_selection(selection, desc.dataspace.dims));
  if (!desc.layout.as<DataLayout::Chunked>()) return std::optional<std::vector<uint64_t>>();
  ASSIGN_OR_RETURN(const bool read, allocation_guarded([&] {
                     return read_chunked_as_f64_into<T>(d, sel, pool, into, planned);
                   }));
  if (!read) return std::optional<std::vector<uint64_t>>();
  return std::optional<std::vector<uint64_t>>(std::move(sel.result_shape));
}

#define HDF5_READS_AS_F64(T)                                                                     \
  template Result<std::optional<std::vector<uint64_t>>> read_slice_as_f64_into<T>(               \
      const Dataset&, const common::Selection&, std::vector<double>&, WorkerPool&, const PlannedChunks*);
HDF5_FOR_EACH_NATIVE(HDF5_READS_AS_F64)

}  // namespace hdf5::detail
