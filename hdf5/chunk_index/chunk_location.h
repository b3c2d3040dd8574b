// Chunk coordinates: where a stored chunk lies (ChunkLocation, the one record every chunk index lists), the
// inline coordinates of cache keys, and the grid arithmetic that turns a chunk coordinate into the position
// of its entry in a chunk index and back. The window a selection touches is chunk_window.h. Unlike the rest
// of chunk_index/ (namespace hdf5::detail), this header and chunk_window.h are in namespace hdf5: they are
// the names a read plan and a read give chunks (ChunkLocation, ChunkWindow).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "hdf5/base/address.h"
#include "hdf5/base/overflow.h"
#include "hdf5/chunk_index/chunk_window.h"

namespace hdf5 {

// One stored chunk.
struct ChunkLocation {
  std::vector<uint64_t> offsets;  // origin in elements per axis, a multiple of the chunk dimension
  uint64_t address = 0;
  uint64_t size = 0;  // stored bytes; 0: stored unfiltered and whole
  uint32_t filter_mask = 0;  // bit i: filter i of the pipeline was not applied
  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

// A short vector of coordinates that keeps up to four entries inline: cache keys of datasets of rank four
// or less cost no allocation.
class SmallCoords {
 public:
  static constexpr size_t kInline = 4;
  SmallCoords() = default;
  explicit SmallCoords(std::span<const uint64_t> v) { assign(v); }
  SmallCoords(std::initializer_list<uint64_t> v) { assign(std::span<const uint64_t>(v.begin(), v.size())); }
  void assign(std::span<const uint64_t> v) {
    size_ = v.size();
    if (size_ <= kInline) {
      heap_.clear();
      if (size_) std::memcpy(inline_, v.data(), size_ * sizeof(uint64_t));
    } else {
      heap_.assign(v.begin(), v.end());
    }
  }
  std::span<const uint64_t> span() const {
    return size_ <= kInline ? std::span<const uint64_t>(inline_, size_) : std::span<const uint64_t>(heap_);
  }
  size_t size() const { return size_; }
  friend bool operator==(const SmallCoords& a, const SmallCoords& b) {
    if (a.size_ != b.size_) return false;
    auto x = a.span(), y = b.span();
    return x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(uint64_t)) == 0;
  }
  size_t hash(size_t seed) const {
    for (uint64_t v : span()) seed = (seed ^ v) * 0x100000001b3ull + (seed >> 29);
    return seed;
  }

 private:
  size_t size_ = 0;
  uint64_t inline_[kInline] = {0, 0, 0, 0};
  std::vector<uint64_t> heap_;
};

// The chunk dimensions of a dataset of rank `rank` from its layout's: the first `rank` of them, none 0; the
// one check of a chunk shape and its refusals.
Result<std::vector<uint64_t>> checked_chunk_shape(std::span<const uint64_t> layout_dims, size_t rank);
Result<std::vector<uint64_t>> checked_chunk_shape(std::span<const uint32_t> layout_dims, size_t rank);

// Per-axis chunk counts n[i] = ceil(dims[i] / chunk[i]). Chunk dimensions of 0 are refused earlier.
std::vector<uint64_t> chunk_counts(std::span<const uint64_t> dims, std::span<const uint64_t> chunk);

// Row-major linear index of chunk coordinate c over counts n (last axis fastest); no overflow test, callers
// keep coordinates within n.
uint64_t linear_chunk_index(std::span<const uint64_t> c, std::span<const uint64_t> n);

// The position of each chunk's entry in a fixed array, an extensible array or an implicit index. The library
// counts chunks over the maximum dimensions (not the current ones), and for an extensible array puts the
// unlimited axis slowest; coordinates outside the current dimensions have no place in the dataset.
class ChunkGrid {
 public:
  // `max_dims` may be empty (no maximum stated: the current dimensions are the maximum). An unlimited
  // maximum (all ones) counts as the current dimension. With `unlimited_slowest` (the extensible array)
  // the first unlimited axis becomes the slowest of the grid, the others keep their order after it.
  static Result<ChunkGrid> make(std::span<const uint64_t> dims, std::span<const uint64_t> max_dims,
                                  std::span<const uint64_t> chunk, bool unlimited_slowest);

  size_t rank() const { return current_.size(); }
  const std::vector<uint64_t>& current_counts() const { return current_; }
  // Linear entry index of a coordinate that lies inside the current counts.
  uint64_t index_of(std::span<const uint64_t> c) const;
  // The coordinate of entry k; false when it lies outside the current dimensions.
  bool coord_of(uint64_t k, std::vector<uint64_t>& c) const;
  // Number of entries that the current dimensions can reach (an upper bound on any listing).
  uint64_t reachable_entries() const { return reachable_; }

 private:
  std::vector<uint64_t> current_;  // counts over the current dims, per axis
  std::vector<uint64_t> order_;    // axes from slowest to fastest
  std::vector<uint64_t> down_;     // entry stride of each axis (in axis order)
  uint64_t reachable_ = 0;
};

}  // namespace hdf5
