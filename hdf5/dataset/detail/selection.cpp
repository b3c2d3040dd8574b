// Selections resolved against a dataset's shape, and the arithmetic every read path shares over them.
#include "hdf5/dataset/detail/selection.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5::detail {

std::vector<uint64_t> ResolvedSelection::axis_counts() const {
  std::vector<uint64_t> c;
  c.reserve(axes.size());
  for (const auto& a : axes) c.push_back(a.count);
  return c;
}

// With no axes this is true, so a scalar dataset takes the unit-step paths.
bool ResolvedSelection::unit_stride() const {
  return std::all_of(axes.begin(), axes.end(), [](const ResolvedAxis& a) { return a.step == 1; });
}

// Faults become errors in a fixed order: wrong rank, a count overflow on an earlier axis, a zero
// step, then a position out of bounds. For a rank mismatch, the fault's position and length hold
// the two ranks.
Result<ResolvedSelection> resolve_selection(const common::Selection& selection, std::span<const uint64_t> dims) {
  using Fault = common::SelectionFault;
  auto resolved = common::resolve_axes(selection, dims);
  if (!resolved) {
    const Fault& f = resolved.error();
    if (f.kind == Fault::Kind::RankMismatch) {
      return common::err(Hdf5Error::InvalidData(
          fmt::format("slice has {} dimensions but dataset has {}", f.position, f.length)));
    }
    // The count is checked axis by axis: an overflow before the faulty axis is what this read meets.
    if (f.count_overflowed_before) return common::err(overflow_error("slice result element count"));
    if (f.kind == Fault::Kind::ZeroStep) return common::err(Hdf5Error::InvalidData("slice step cannot be 0"));
    return common::err(Hdf5Error::SliceOutOfBounds(f.axis, f.position, f.length));
  }
  // Each axis can be valid by itself while the product of their counts does not fit, which shows
  // up as a missing count.
  if (!resolved->element_count) return common::err(overflow_error("slice result element count"));
  ResolvedSelection r;
  r.axes.reserve(resolved->axes.size());
  for (const auto& a : resolved->axes) r.axes.push_back({a.start, a.end, a.step, a.count});
  r.result_shape = std::move(resolved->shape);
  r.element_count = *resolved->element_count;
  return r;
}

// Strides are in elements, not bytes: shape {4, 5, 6} gives {30, 6, 1}. The first extent is never
// multiplied in, so success does not show that the total element count fits. An empty shape gives
// no strides.
Result<std::vector<uint64_t>> row_major_strides(std::span<const uint64_t> shape, std::string_view label) {
  std::vector<uint64_t> strides(shape.size(), 1);
  for (size_t k = shape.size(); k-- > 1;) {
    ASSIGN_OR_RETURN(strides[k - 1], checked_mul_labeled(strides[k], shape[k], label));
  }
  return strides;
}

// Both ends are inclusive chunk indices: first {1, 0} and last {2, 3} give 2 * 4 = 8. Each last
// must be at least its first, or the unsigned subtraction wraps. plan_chunked compares the result
// with the number of locations to tell whether all chunks are present.
Result<uint64_t> selected_chunk_count(std::span<const uint64_t> first, std::span<const uint64_t> last) {
  const size_t n = std::min(first.size(), last.size());
  uint64_t r = 1;
  for (size_t i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(r, checked_mul_labeled(r, last[i] - first[i] + 1, "selected chunk count"));
  }
  return r;
}

// Steps are ignored: counts cover the whole range shared by chunk and selection, and result_start
// is a result position only when the step is 1. For origin 10, extent 10, dimension 25 and
// selection 5..18, the overlap is 10..18: count 8, chunk_start 0, result_start 5.
ChunkOverlap chunk_overlap(std::span<const uint64_t> chunk_origin, std::span<const uint64_t> chunk_extents,
                           std::span<const uint64_t> dims, std::span<const ResolvedAxis> axes) {
  ChunkOverlap o;
  const size_t n = axes.size();
  // Callers validate ranks before they get here; a short list overlaps nothing rather than being indexed.
  if (chunk_origin.size() < n || chunk_extents.size() < n || dims.size() < n) return o;
  o.counts.resize(n);
  o.chunk_start.resize(n);
  o.result_start.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t origin = chunk_origin[i];
    const uint64_t lo = std::max(origin, axes[i].start);
    // origin + extent saturates: an origin near the top of the range still clamps to the dimension
    const uint64_t chunk_end = common::saturating_add(origin, chunk_extents[i]);
    // An edge chunk can reach past the dataset, so the dimension bounds it too: origin 20 with
    // extent 10 in a dimension of 25 stops at 25.
    const uint64_t hi = std::min({chunk_end, dims[i], axes[i].end});
    // One axis without overlap means no overlap at all; a fresh value drops the entries already
    // filled for earlier axes.
    if (hi <= lo) return ChunkOverlap{};
    o.counts[i] = hi - lo;
    o.chunk_start[i] = lo - origin;
    o.result_start[i] = lo - axes[i].start;
  }
  return o;
}

// There are three outcomes: a range, an empty optional when the selection is not recognised as one
// run, and an error when the arithmetic overflows or the run passes the end of storage.
// read_contiguous tries its other methods only on the empty optional.
Result<std::optional<ByteRange>> contiguous_byte_range(std::span<const uint64_t> dims,
                                                         std::span<const uint64_t> strides,
                                                         const ResolvedSelection& selection, uint64_t element_size,
                                                         uint64_t storage_length) {
  const auto& axes = selection.axes;
  if (axes.size() != dims.size() || strides.size() < dims.size()) return std::optional<ByteRange>{};
  for (const auto& a : axes) {
    if (a.step != 1) return std::optional<ByteRange>{};
  }
  auto full = [&](size_t i) {
    const auto& a = axes[i];
    return a.start == 0 && a.step == 1 && a.end == dims[i] && a.count == dims[i];
  };
  // Axes from `split` on must be whole. With dims {4, 5, 6} and 1..3 taken on the first axis,
  // split is 1 and the start is element 30; at 4 bytes each, the 60 elements are bytes 120..360.
  size_t split = axes.size();
  for (size_t i = 0; i < axes.size(); ++i) {
    // Tested before the count, so an axis of extent 1 counts as whole and ends the search. With
    // dims {1, 5} and 2..4 on the second axis, split is 0 and no range is given;
    // single_positions_run picks up that case.
    if (full(i)) {
      split = i;
      break;
    }
    if (axes[i].count != 1) {
      split = i + 1;
      break;
    }
  }
  for (size_t i = split; i < axes.size(); ++i) {
    if (!full(i)) return std::optional<ByteRange>{};
  }
  uint64_t start = 0;
  for (size_t i = 0; i < axes.size(); ++i) {
    ASSIGN_OR_RETURN(const uint64_t term,
                     checked_mul_labeled(axes[i].start, strides[i], "contiguous selection start offset"));
    ASSIGN_OR_RETURN(start, checked_add_labeled(start, term, "contiguous selection start offset"));
  }
  ASSIGN_OR_RETURN(const uint64_t offset,
                   checked_mul_labeled(start, element_size, "contiguous selection byte offset"));
  ASSIGN_OR_RETURN(const uint64_t length, checked_mul_labeled(element_size, selection.element_count,
                                                              "contiguous selection byte length"));
  ASSIGN_OR_RETURN(const uint64_t end, checked_add_labeled(offset, length, "contiguous selection byte end"));
  if (end > storage_length) {
    return common::err(Hdf5Error::InvalidData(fmt::format(
        "contiguous selection byte range {}..{} exceeds dataset storage length {}", offset, end, storage_length)));
  }
  return std::optional<ByteRange>{ByteRange{offset, length}};
}

// Chunk extents must be nonzero, and each axis must have an end above 0; read_chunked returns
// early for an empty selection before a window is made.
ChunkWindow chunk_window_of(const ResolvedSelection& selection, std::span<const uint64_t> chunk) {
  const size_t n = std::min(selection.axes.size(), chunk.size());
  ChunkWindow window;
  window.first.resize(n);
  window.last.resize(n);
  for (size_t i = 0; i < n; ++i) {
    window.first[i] = selection.axes[i].start / chunk[i];
    // The end is exclusive, so the last selected position is at most end - 1: for 5..20 in chunks
    // of 10 the window is 0 to 1, where 20 / 10 would add chunk 2.
    window.last[i] = (selection.axes[i].end - 1) / chunk[i];
  }
  return window;
}

}  // namespace hdf5::detail
