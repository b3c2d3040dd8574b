// AxisSelection: one axis of a selection over an n-dimensional variable or dataset, and the one
// resolution of a selection against dimension lengths (resolve_axes), which the NetCDF access layer, the
// classic reader and the HDF5 dataset reader all use, each wording its faults in its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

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

// One axis of a selection resolved against its length. An index axis is {p, p + 1, 1, 1}.
struct ResolvedAxisRange {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last position the selection may reach, clamped to the length
  uint64_t step = 1;
  uint64_t count = 0;
  bool is_slice = false;
  // A slice over the whole axis: from 0 to the length, step 1.
  bool full(uint64_t length) const { return is_slice && start == 0 && end == length && step == 1; }
};

// Why a selection does not fit its lengths: the axis and the values each message names.
struct SelectionFault {
  enum class Kind : uint8_t {
    RankMismatch,      // `position`: the selection's axes, `length`: the lengths given
    ZeroStep,          // a slice of step 0 on `axis`
    StartOutOfBounds,  // a slice starting at `position`, past `length`
    IndexOutOfBounds,  // an index at `position`, at or past `length`
  };
  Kind kind = Kind::RankMismatch;
  size_t axis = 0;
  uint64_t position = 0;
  uint64_t length = 0;
  // The running element count had already overflowed at an earlier axis: a reader that checks the count
  // axis by axis reports that overflow instead.
  bool count_overflowed_before = false;
};

struct ResolvedAxes {
  std::vector<ResolvedAxisRange> axes;
  std::vector<uint64_t> shape;  // counts of the slice axes; index axes drop out
  // The product of `shape` (1 without slice axes); nothing when it exceeds 64 bits.
  std::optional<uint64_t> element_count = 1;
};

// The selection resolved against `lengths`, one entry per axis, in axis order: the first fault stops it.
inline Result<ResolvedAxes, SelectionFault> resolve_axes(const Selection& selection,
                                                         std::span<const uint64_t> lengths) {
  using Fault = SelectionFault;
  if (selection.size() != lengths.size()) {
    return err(Fault{Fault::Kind::RankMismatch, 0, selection.size(), lengths.size()});
  }
  ResolvedAxes r;
  r.axes.reserve(lengths.size());
  bool overflowed = false;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const AxisSelection& s = selection[i];
    const uint64_t len = lengths[i];
    if (s.is_slice()) {
      if (s.step == 0) return err(Fault{Fault::Kind::ZeroStep, i, 0, len, overflowed});
      if (s.start > len) return err(Fault{Fault::Kind::StartOutOfBounds, i, s.start, len, overflowed});
      const uint64_t count = slice_count(s.start, s.stop, s.step, len);
      r.axes.push_back({s.start, s.stop < len ? s.stop : len, s.step, count, true});
      r.shape.push_back(count);
      if (!overflowed && count != 0 && *r.element_count > std::numeric_limits<uint64_t>::max() / count) {
        overflowed = true;
      } else if (!overflowed) {
        *r.element_count *= count;
      }
    } else {
      if (s.start >= len) return err(Fault{Fault::Kind::IndexOutOfBounds, i, s.start, len, overflowed});
      r.axes.push_back({s.start, s.start + 1, 1, 1, false});
    }
  }
  if (overflowed) r.element_count = std::nullopt;
  return r;
}

}  // namespace common
