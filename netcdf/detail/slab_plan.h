// Inside the netCDF reader: the final lengths of a variable's dimensions, the check of a selection against
// them, and the cut of a large classic read into slabs of at most SLAB_ELEMENT_LIMIT elements (slab_plan.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace netcdf::detail {

using common::AxisSelection;
using common::Selection;

// The largest number of elements read from a classic file in one call.
inline constexpr uint64_t SLAB_ELEMENT_LIMIT = 0x100000;

// The dimension with its final length: the override for its name, else its own. A zero-length unlimited
// dimension without override is UnresolvedUnlimited.
common::Result<NcDimension, NetcdfError> resolve_dimension(
    const NcDimension& dimension, const std::unordered_map<std::string, uint64_t>& overrides);
common::Result<std::vector<uint64_t>, NetcdfError> resolve_dimension_lengths(
    const std::vector<NcDimension>& dimensions, const std::unordered_map<std::string, uint64_t>& overrides);

// Checks a selection against the lengths and returns its element count.
common::Result<uint64_t, NetcdfError> validate_selection(std::string_view name, const std::vector<uint64_t>& lengths,
                                                         const Selection& selection);

// Cuts a selection into slabs of at most SLAB_ELEMENT_LIMIT elements, in row-major order.
class SlabPlan {
 public:
  static common::Result<SlabPlan, NetcdfError> make(std::string_view name, const std::vector<uint64_t>& lengths,
                                                    const Selection& selection);
  std::optional<Selection> next_slab();

  bool batched() const { return batched_; }
  size_t split_axis() const { return split_axis_; }
  uint64_t slab_length() const { return slab_length_; }
  const Selection& selection() const { return selection_; }
  const std::vector<uint64_t>& counts() const { return counts_; }

 private:
  bool batched_ = false;
  size_t split_axis_ = 0;
  Selection selection_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> counters_;
  uint64_t slab_length_ = 0;
  bool done_ = false;
};

NetcdfError shape_overflow_error(std::string_view name, std::vector<uint64_t> shape);
NetcdfError selection_shape_error(std::string_view name, const common::ShapeError& error);

}  // namespace netcdf::detail
