// AxisSelection: one axis of a selection over an n-dimensional variable or dataset.
// Shared by the NetCDF access layer and the HDF5 dataset reader, which resolve it against their own
// dimension lengths (each with its own messages).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace common {

struct AxisSelection {
  enum class Kind : uint8_t { Index, Slice };

  // All ones: "up to the end of the axis"; any stop beyond the length is clamped by the resolver.
  static constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();

  Kind kind = Kind::Slice;
  uint64_t start = 0;  // the position of an Index
  uint64_t stop = kToEnd;
  uint64_t step = 1;

  // One position; the axis drops out of the result shape.
  static AxisSelection Index(uint64_t position) { return {Kind::Index, position, 0, 0}; }
  // Positions start, start + step, ... below stop. A step of 0 is rejected by the resolvers.
  static AxisSelection Slice(uint64_t start, uint64_t stop, uint64_t step = 1) {
    return {Kind::Slice, start, stop, step};
  }
  static AxisSelection All() { return Slice(0, kToEnd, 1); }

  bool is_index() const { return kind == Kind::Index; }
  bool is_slice() const { return kind == Kind::Slice; }

  friend bool operator==(const AxisSelection&, const AxisSelection&) = default;
};

using Selection = std::vector<AxisSelection>;

// Number of positions of a slice over an axis of `length`: stop clamped to the length, nothing selected
// when start is at or past the clamped stop. Written as (end - start - 1) / step + 1 so that no sum can
// wrap. The step must not be 0.
inline uint64_t slice_count(uint64_t start, uint64_t stop, uint64_t step, uint64_t length) {
  const uint64_t end = stop < length ? stop : length;
  if (start >= end) return 0;
  return (end - start - 1) / step + 1;
}

}  // namespace common
