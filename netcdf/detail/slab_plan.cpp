// The final lengths of a variable's dimensions, the check of a selection against them and the cut of a
// large read into slabs: the access layer's plan of a read before any byte of it is read.
#include "netcdf/detail/slab_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked.h"

namespace netcdf::detail {

using common::err;
using common::Result;

// Settles a variable's dimension lengths, checks a selection against them and cuts a large
// selection into slabs of at most SLAB_ELEMENT_LIMIT elements. SlabPlan::make validates first,
// then picks the one axis to split, and next_slab walks the pieces until it returns nothing. The
// counters in the plan hold the position between calls, so a plan serves a single pass. Slabs come
// in row-major order, which lets a reader append each one to the result.
Result<NcDimension, NetcdfError> resolve_dimension(const NcDimension& dimension,
                                                   const std::unordered_map<std::string, uint64_t>& overrides) {
  NcDimension d = dimension;
  // An override wins over the header's length, even a nonzero one. An unlimited dimension still at
  // 0 afterwards is an error, while a fixed dimension of length 0 is accepted.
  if (auto it = overrides.find(dimension.name); it != overrides.end()) d.len = it->second;
  if (d.len == 0 && d.is_unlimited) return err(NetcdfError::UnresolvedUnlimited(d.name));
  return d;
}

// Lengths keep the order of the dimensions, and the first one that cannot be resolved ends the
// call with its error.
Result<std::vector<uint64_t>, NetcdfError> resolve_dimension_lengths(
    const std::vector<NcDimension>& dimensions, const std::unordered_map<std::string, uint64_t>& overrides) {
  std::vector<uint64_t> lengths;
  lengths.reserve(dimensions.size());
  for (const auto& d : dimensions) {
    ASSIGN_OR_RETURN(NcDimension r, resolve_dimension(d, overrides));
    lengths.push_back(r.len);
  }
  return lengths;
}

Result<uint64_t, NetcdfError> validate_selection(std::string_view name, const std::vector<uint64_t>& lengths,
                                                 const Selection& selection) {
  using Fault = common::SelectionFault;
  auto resolved = common::resolve_axes(selection, lengths);
  if (!resolved) {
    const Fault& f = resolved.error();
    std::string text;
    // The meaning of position and length depends on the kind: for a rank mismatch they hold the
    // two ranks, otherwise a coordinate and the axis length.
    switch (f.kind) {
      case Fault::Kind::RankMismatch:
        text = fmt::format("selection has {} dimensions but variable has {}", f.position, f.length);
        break;
      case Fault::Kind::ZeroStep: text = fmt::format("axis {} has a zero slice step", f.axis); break;
      case Fault::Kind::StartOutOfBounds:
        text = fmt::format("slice start {} is out of bounds for axis {} with length {}", f.position, f.axis, f.length);
        break;
      case Fault::Kind::IndexOutOfBounds:
        text = fmt::format("index {} is out of bounds for axis {} with length {}", f.position, f.axis, f.length);
        break;
    }
    // Every axis is checked before the count: an overflow is reported only for a selection that fits.
    return err(NetcdfError::InvalidSelection(std::string(name), std::move(text)));
  }
  if (!resolved->element_count) return err(shape_overflow_error(name, std::move(resolved->shape)));
  return *resolved->element_count;
}

NetcdfError shape_overflow_error(std::string_view name, std::vector<uint64_t> shape) {
  return NetcdfError::ShapeOverflow(std::string(name), std::move(shape));
}

NetcdfError selection_shape_error(std::string_view name, const common::ShapeError& error) {
  return NetcdfError::InvalidSelection(std::string(name), error.message());
}

Result<SlabPlan, NetcdfError> SlabPlan::make(std::string_view name, const std::vector<uint64_t>& lengths,
                                             const Selection& selection) {
  // Success also means that selection and lengths have the same rank, which the indexing of
  // lengths[i] below relies on.
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(name, lengths, selection));
  SlabPlan p;
  p.selection_ = selection;
  p.counts_.resize(selection.size(), 1);
  p.counters_.assign(selection.size(), 0);
  for (size_t i = 0; i < selection.size(); ++i) {
    AxisSelection& s = p.selection_[i];
    if (!s.is_slice()) continue;
    // Index axes keep a count of 1. A slice from 2 to 20 with step 3 on an axis of length 10
    // selects 2, 5 and 8, so its count is 3 and its stop becomes 10.
    p.counts_[i] = common::slice_count(s.start, s.stop, s.step, lengths[i]);
    s.stop = std::min(s.stop, lengths[i]);
  }
  if (n <= SLAB_ELEMENT_LIMIT) {
    // An empty selection is done from the start and yields no slab at all.
    p.done_ = n == 0;
    return p;
  }
  p.batched_ = true;
  uint64_t inner = 1;
  // Axes are taken whole from the innermost outwards until one no longer fits. If the limit were
  // 100, counts of 5, 8 and 30 would leave room for 100 / 30 = 3 on the middle axis, giving slabs
  // of 3, 3 and 2 along it for each of the 5 outer positions. As n exceeds the limit, some axis
  // must fail to fit, so a split axis is found.
  for (size_t i = selection.size(); i-- > 0;) {
    if (!p.selection_[i].is_slice()) continue;
    const uint64_t c = p.counts_[i];
    const uint64_t room = inner > SLAB_ELEMENT_LIMIT ? 0 : SLAB_ELEMENT_LIMIT / inner;
    if (c > room) {
      p.split_axis_ = i;
      p.slab_length_ = room;
      break;
    }
    inner *= c;  // stays within the limit: c <= room
  }
  return p;
}

std::optional<Selection> SlabPlan::next_slab() {
  if (done_) return std::nullopt;
  if (!batched_) {
    done_ = true;
    return selection_;
  }
  const size_t s = split_axis_;
  Selection slab = selection_;
  // Slices outside the split axis are pinned to their current position, and axes inside it stay
  // whole.
  for (size_t i = 0; i < s; ++i) {
    const AxisSelection& a = selection_[i];
    if (a.is_slice()) slab[i] = AxisSelection::Index(a.start + a.step * counters_[i]);
  }
  const AxisSelection& a = selection_[s];
  const uint64_t e = std::min(slab_length_, counts_[s] - counters_[s]);
  const uint64_t start = a.start + a.step * counters_[s];
  // The last piece ends at the slice's own stop, as a full step more could pass it. For start 2,
  // stop 24, step 3 and pieces of 3, the slabs are 2 to 11, 11 to 20 and 20 to 24.
  const uint64_t stop = counters_[s] + e == counts_[s] ? a.stop : a.start + a.step * (counters_[s] + e);
  slab[s] = AxisSelection::Slice(start, stop, a.step);
  counters_[s] += e;
  if (counters_[s] == counts_[s]) {
    counters_[s] = 0;
    // The end is assumed until an outer axis can still advance. The counters turn like an
    // odometer: the nearest outer slice moves first, and one that is used up returns to 0 and
    // carries outwards.
    done_ = true;
    for (size_t i = s; i-- > 0;) {
      if (!selection_[i].is_slice()) continue;
      if (++counters_[i] < counts_[i]) {
        done_ = false;
        break;
      }
      counters_[i] = 0;
    }
  }
  return slab;
}

}  // namespace netcdf::detail
