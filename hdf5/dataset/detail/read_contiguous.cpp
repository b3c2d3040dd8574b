// The typed slice read of a contiguous dataset: one read of the run of bytes a selection covers where it
// is one run, otherwise the block read whole and the selection copied out of it as out of one chunk.
#include <optional>

#include <fmt/format.h>

#include "common/checked.h"
#include "hdf5/dataset/detail/contiguous_read.h"
#include "hdf5/dataset/detail/fill.h"
#include "hdf5/dataset/detail/slice_copy.h"
#include "hdf5/dataset/detail/typed_read.h"

namespace hdf5::detail {

namespace {

// The one run of bytes of a unit-step selection whose axes hold one position each up to a first axis of
// several, all later axes being whole: the band of levels and rows a walk reads from a record, whose
// leading record axis of length 1 counts as whole to contiguous_byte_range. Nothing when the selection
// is not such a run or the run does not lie within the block.
std::optional<ByteRange> single_positions_run(std::span<const uint64_t> dims, std::span<const uint64_t> strides,
                                              const ResolvedSelection& sel, uint64_t E, uint64_t block) {
  const auto& axes = sel.axes;
  if (axes.size() != dims.size() || strides.size() < dims.size()) return std::nullopt;
  size_t i = 0;
  while (i < axes.size() && axes[i].count == 1) ++i;
  for (size_t j = i + 1; j < axes.size(); ++j) {
    if (axes[j].start != 0 || axes[j].end != dims[j] || axes[j].count != dims[j]) return std::nullopt;
  }
  for (const auto& a : axes) {
    if (a.step != 1) return std::nullopt;
  }
  uint64_t start = 0;
  for (size_t k = 0; k < axes.size(); ++k) {
    const auto term = common::checked_mul(axes[k].start, strides[k]);
    const auto sum = term ? common::checked_add(start, *term) : std::nullopt;
    if (!sum) return std::nullopt;
    start = *sum;
  }
  const auto offset = common::checked_mul(start, E);
  const auto length = common::checked_mul(sel.element_count, E);
  if (!offset || !length) return std::nullopt;
  const auto end = common::checked_add(*offset, *length);
  if (!end || *end > block) return std::nullopt;
  return ByteRange{*offset, *length};
}

}  // namespace

template <typename T>
Result<common::NdArray<T>> read_contiguous(const Dataset& d, const ResolvedSelection& sel) {
  const DatasetDescription& desc = description(d);
  const auto* c = desc.layout.as<DataLayout::Contiguous>();
  const uint64_t N = sel.element_count;
  if (N == 0) return fill_result<T>(d, 0, sel.result_shape);
  if (undefined(d, c->address) || c->size == 0) return fill_result<T>(d, N, sel.result_shape);
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes, checked_mul_labeled(N, E, "contiguous slice result size in bytes"));
  const auto& dims = desc.dataspace.dims;
  ASSIGN_OR_RETURN(const auto strides, row_major_strides(dims, "contiguous dataset stride"));
  ASSIGN_OR_RETURN(auto run, contiguous_byte_range(dims, strides, sel, E, c->size));
  // The block copy below would take exactly these bytes of the block.
  if (!run) run = single_positions_run(dims, strides, sel, E, c->size);
  if (run) {
    const auto at = common::checked_add(c->address, run->offset);
    if (!at) {
      return err(Hdf5Error::InvalidData(
          fmt::format("contiguous selection address {} + {} overflows", c->address, run->offset)));
    }
    ASSIGN_OR_RETURN(const ByteView bytes, file_of(d).storage->read_at(*at, run->length));
    return decode_elements<T>(d, bytes.as_slice(), N, sel.result_shape);
  }
  ASSIGN_OR_RETURN(const ByteView block, file_of(d).storage->read_at(c->address, c->size));
  SliceCopyPlan plan;
  if (desc.fill_value) plan.fill = *desc.fill_value;
  plan.chunk = dims;
  plan.element_size = E;
  plan.dims = dims;
  plan.axes = sel.axes;
  plan.chunk_strides = strides;
  plan.unit_stride = sel.unit_stride();
  ASSIGN_OR_RETURN(plan.result_strides, row_major_strides(sel.axis_counts(), "result stride"));
  const std::vector<uint64_t> origin(dims.size(), 0);
  std::vector<uint8_t> buffer = fill_buffer(desc, result_bytes);
  const SliceOutput out{buffer.data(), result_bytes};
  if (!plan.unit_stride) {
    RETURN_IF_ERROR(copy_strided_from(block.as_slice(), origin, plan, out));
  } else {
    RETURN_IF_ERROR(copy_rows_from<CopyRows>(block.as_slice(), origin, plan, out));
  }
  return decode_elements<T>(d, buffer, N, sel.result_shape);
}

#define HDF5_CONTIGUOUS_READS(T) \
  template Result<common::NdArray<T>> read_contiguous<T>(const Dataset&, const ResolvedSelection&);
HDF5_FOR_EACH_NATIVE(HDF5_CONTIGUOUS_READS)

}  // namespace hdf5::detail
