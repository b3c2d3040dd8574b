/*
 * Turns chunk coordinates into entry numbers of a chunk index and back. The grid is built once
 * from the dataset, maximum and chunk dimensions: its strides come from the maximum counts, its
 * bounds from the current ones. Both directions of the mapping then read those same strides, so a
 * listing that walks entries and one that looks up coordinates agree on every position.
 */
#include "hdf5/chunk_index/chunk_location.h"

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5 {

namespace {
constexpr uint64_t kUnlimited = UINT64_MAX;

// Rounds up without forming a + b - 1, which could wrap for a near the top of the range: 10 / 4
// gives 2 + 1 = 3. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

template <typename T>
Result<std::vector<uint64_t>> chunk_shape_of(std::span<const T> layout_dims, size_t rank) {
  if (layout_dims.size() < rank) {
    return common::err(Hdf5Error::InvalidData(
        fmt::format("chunked layout has {} chunk dimensions for a dataset of rank {}", layout_dims.size(), rank)));
  }
  // Layout dimensions past the rank are dropped here, so a 0 among them is not refused.
  std::vector<uint64_t> chunk(layout_dims.begin(), layout_dims.begin() + rank);
  for (uint64_t c : chunk) {
    if (c == 0) return common::err(Hdf5Error::InvalidData("chunk dimension of 0 in a chunked layout"));
  }
  return chunk;
}
}  // namespace

Result<std::vector<uint64_t>> checked_chunk_shape(std::span<const uint64_t> layout_dims, size_t rank) {
  return chunk_shape_of(layout_dims, rank);
}

Result<std::vector<uint64_t>> checked_chunk_shape(std::span<const uint32_t> layout_dims, size_t rank) {
  return chunk_shape_of(layout_dims, rank);
}

std::vector<uint64_t> chunk_counts(std::span<const uint64_t> dims, std::span<const uint64_t> chunk) {
  std::vector<uint64_t> n(dims.size(), 0);
  for (size_t i = 0; i < dims.size() && i < chunk.size(); ++i) n[i] = chunk[i] ? ceil_div(dims[i], chunk[i]) : 0;
  return n;
}

uint64_t linear_chunk_index(std::span<const uint64_t> c, std::span<const uint64_t> n) {
  uint64_t k = 0;
  // With c = {1, 2} and n = {3, 4}, k goes 0, 1, then 1 * 4 + 2 = 6.
  for (size_t i = 0; i < c.size(); ++i) k = k * n[i] + c[i];
  return k;
}

Result<ChunkGrid> ChunkGrid::make(std::span<const uint64_t> dims, std::span<const uint64_t> max_dims,
                                    std::span<const uint64_t> chunk, bool unlimited_slowest) {
  const size_t r = dims.size();
  // Must come before the divisions below, which rely on every chunk dimension being nonzero.
  RETURN_IF_ERROR(checked_chunk_shape(chunk, r));
  ChunkGrid g;
  g.current_ = chunk_counts(dims, chunk);
  std::vector<uint64_t> full(r);
  size_t unlimited = r;
  for (size_t i = 0; i < r; ++i) {
    const bool has_max = max_dims.size() == r;
    if (has_max && max_dims[i] == kUnlimited) {
      if (unlimited_slowest && unlimited == r) unlimited = i;
      full[i] = g.current_[i];
    } else {
      // a maximum below the current size cannot be right; the current size then bounds the grid
      full[i] = has_max ? std::max(ceil_div(max_dims[i], chunk[i]), g.current_[i]) : g.current_[i];
    }
  }
  g.order_.reserve(r);
  if (unlimited < r) g.order_.push_back(unlimited);
  for (size_t i = 0; i < r; ++i) {
    if (i != unlimited) g.order_.push_back(i);
  }
  g.down_.assign(r, 0);
  uint64_t stride = 1;
  bool saturated = false;
  // Strides grow from the fastest axis to the slowest. Current counts {2, 4} with maximum counts
  // {2, 8} give strides {8, 1}. If axis 1 is unlimited and placed slowest, its count stays 4 and
  // the strides are {1, 2}. The slowest axis's own count is not multiplied in, as no stride
  // depends on it.
  for (size_t j = r; j-- > 0;) {
    const uint64_t axis = g.order_[j];
    g.down_[axis] = saturated ? kUnlimited : stride;
    if (j > 0 && !saturated) {
      const auto next = common::checked_mul(stride, full[axis]);
      saturated = !next;
      stride = next.value_or(stride);
    }
  }
  if (saturated) {
    return common::err(overflow_error("chunk index entry count"));
  }
  // reachable entries: the index of the last current coordinate, plus one
  uint64_t reach = r == 0 ? 1 : 0;
  bool any_empty = false;
  for (size_t i = 0; i < r; ++i) any_empty |= g.current_[i] == 0;
  // With strides {8, 1} and current counts {2, 4} the last coordinate is {1, 3}, so reach is 8 + 3
  // + 1 = 12. An empty axis leaves it 0.
  if (r > 0 && !any_empty) {
    std::vector<uint64_t> last(r);
    for (size_t i = 0; i < r; ++i) last[i] = g.current_[i] - 1;
    uint64_t k = 0;
    for (size_t i = 0; i < r; ++i) {
      ASSIGN_OR_RETURN(const uint64_t t, checked_mul_labeled(last[i], g.down_[i], "chunk index entry count"));
      ASSIGN_OR_RETURN(k, checked_add_labeled(k, t, "chunk index entry count"));
    }
    ASSIGN_OR_RETURN(reach, checked_add_labeled(k, 1, "chunk index entry count"));
  }
  g.reachable_ = reach;
  return g;
}

uint64_t ChunkGrid::index_of(std::span<const uint64_t> c) const {
  uint64_t k = 0;
  for (size_t i = 0; i < c.size() && i < down_.size(); ++i) k += c[i] * down_[i];
  return k;
}

bool ChunkGrid::coord_of(uint64_t k, std::vector<uint64_t>& c) const {
  const size_t r = current_.size();
  c.assign(r, 0);
  if (r == 0) return k == 0;
  for (size_t j = 0; j < r; ++j) {
    const uint64_t axis = order_[j];
    const uint64_t d = down_[axis];
    if (d == 0) return false;  // an axis without chunks: nothing can be placed
    // With those strides entry 11 gives {1, 3}, while entry 5 gives {0, 5}, which is past the
    // current count of 4 and so has no coordinate.
    c[axis] = k / d;
    k %= d;
    if (c[axis] >= current_[axis]) return false;
  }
  return true;
}

}  // namespace hdf5
