// Selections over a dataset's shape and the small arithmetic shared by every read path: resolving per-axis
// selections, row-major strides, the chunk count of a window, the overlap of one chunk with a selection,
// and whether a selection of contiguous storage is one byte range. The overflow tests they use are in
// base/overflow.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "hdf5/base/overflow.h"
#include "hdf5/base/result.h"
#include "hdf5/chunk_index/chunk_window.h"

namespace hdf5::detail {

// One dataset axis of a resolved selection. An index axis is {p, p + 1, 1, 1}.
struct ResolvedAxis {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last position the selection may reach, clamped to the dimension
  uint64_t step = 1;
  uint64_t count = 0;
  friend bool operator==(const ResolvedAxis&, const ResolvedAxis&) = default;
};

struct ResolvedSelection {
  std::vector<ResolvedAxis> axes;
  std::vector<uint64_t> result_shape;  // counts of the slice axes only; index axes drop out
  uint64_t element_count = 1;

  // Count of every axis, index axes included (they count 1).
  std::vector<uint64_t> axis_counts() const;
  bool unit_stride() const;
};

// Per axis, all empty when the chunk does not meet the selection. Positions ignore the step.
struct ChunkOverlap {
  std::vector<uint64_t> counts;
  std::vector<uint64_t> chunk_start;   // relative to the chunk origin
  std::vector<uint64_t> result_start;  // relative to the selection start, in source positions
  bool empty() const { return counts.empty(); }
};

Result<ResolvedSelection> resolve_selection(const common::Selection& selection, std::span<const uint64_t> dims);

// Element strides of a row-major shape: the last is 1; an empty shape gives an empty vector.
Result<std::vector<uint64_t>> row_major_strides(std::span<const uint64_t> shape, std::string_view label);

// The chunks a selection of at least one element touches, for chunk dimensions `chunk` (one per axis, none
// 0): the one window every chunked read and the plan ahead of it use.
ChunkWindow chunk_window_of(const ResolvedSelection& selection, std::span<const uint64_t> chunk);

// Product over the axes of (last - first + 1); callers guarantee last >= first.
Result<uint64_t> selected_chunk_count(std::span<const uint64_t> first, std::span<const uint64_t> last);

ChunkOverlap chunk_overlap(std::span<const uint64_t> chunk_origin, std::span<const uint64_t> chunk_extents,
                           std::span<const uint64_t> dims, std::span<const ResolvedAxis> axes);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The one byte range of contiguous storage that a selection covers, or nullopt when it is not one range.
Result<std::optional<ByteRange>> contiguous_byte_range(std::span<const uint64_t> dims,
                                                         std::span<const uint64_t> strides,
                                                         const ResolvedSelection& selection, uint64_t element_size,
                                                         uint64_t storage_length);

}  // namespace hdf5::detail
