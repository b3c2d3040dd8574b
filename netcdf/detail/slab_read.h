// Inside the netCDF reader: a read cut into slabs of at most SLAB_ELEMENT_LIMIT elements (slab_plan.h),
// appended in turn into one result reserved once, so that the peak extra memory is one slab. Both
// back-ends read this way what they do not read in one call: a classic variable, and a compact or
// contiguous HDF5 dataset (variable_source.cpp).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/checked.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/huge_pages.h"
#include "netcdf/detail/slab_plan.h"

namespace netcdf::detail {

// The counts of the slice axes: the shape of what a valid selection reads.
inline std::vector<uint64_t> selection_shape(const std::vector<uint64_t>& lengths, const Selection& selection) {
  std::vector<uint64_t> shape;
  for (size_t i = 0; i < selection.size(); ++i) {
    const AxisSelection& s = selection[i];
    if (s.is_slice()) shape.push_back(common::slice_count(s.start, s.stop, s.step, lengths[i]));
  }
  return shape;
}

// Reads through `read` (one call per slab, appending to `values`) and returns the selection's shape;
// `read` returns the shape of what it read. Without `values` the slabs are only checked: `read` checks
// and appends nothing, and each slab counts the values its shape holds. `n` is the selection's element
// count, `reserve_cap` the most values worth reserving ahead.
template <typename ReadFn>
common::Result<std::vector<uint64_t>, NetcdfError> slab_read(std::string_view name,
                                                             const std::vector<uint64_t>& lengths,
                                                             const Selection& selection, uint64_t n,
                                                             uint64_t reserve_cap, std::vector<double>* values,
                                                             const ReadFn& read) {
  using common::err;
  if (n > (uint64_t{1} << 63) / 8 - 1) {
    return err(NetcdfError::Allocation(n, std::string(name), "result byte size exceeds addressable allocation"));
  }
  ASSIGN_OR_RETURN(SlabPlan plan, SlabPlan::make(name, lengths, selection));
  std::vector<uint64_t> shape;
  for (size_t i = 0; i < selection.size(); ++i) {
    if (selection[i].is_slice()) shape.push_back(plan.counts()[i]);
  }
  const auto added_since = [&](size_t before, const std::vector<uint64_t>& slab_shape) -> uint64_t {
    if (values != nullptr) return values->size() - before;
    const auto p = common::checked_product(slab_shape);
    return p ? *p : 0;
  };
  uint64_t total = 0;
  if (n >= 1 && n <= SLAB_ELEMENT_LIMIT) {
    const size_t before = values ? values->size() : 0;
    ASSIGN_OR_RETURN(shape, read(selection, values));
    total = added_since(before, shape);
  } else {
    if (values != nullptr) {
      try {
        values->reserve(values->size() + static_cast<size_t>(std::min(n, reserve_cap)));
      } catch (const std::bad_alloc& e) {
        return err(NetcdfError::Allocation(n, std::string(name), fmt::format("{} bytes: {}", n * 8, e.what())));
      } catch (const std::length_error& e) {
        return err(NetcdfError::Allocation(n, std::string(name), fmt::format("{} bytes: {}", n * 8, e.what())));
      }
      advise_huge_pages(*values);
    }
    while (auto slab = plan.next_slab()) {
      const size_t before = values ? values->size() : 0;
      ASSIGN_OR_RETURN(std::vector<uint64_t> slab_shape, read(*slab, values));
      ASSIGN_OR_RETURN(uint64_t expected, validate_selection(name, lengths, *slab));
      auto got = common::checked_product(slab_shape);
      const uint64_t added = added_since(before, slab_shape);
      if (!got || *got != expected || added != expected) {
        return err(NetcdfError::InvalidSelection(
            std::string(name), fmt::format("slab returned {} values, expected {}", added, expected)));
      }
      total += added;
    }
  }
  const auto count = common::checked_product(shape);
  if (!count || *count != total) return err(selection_shape_error(name, common::ShapeError{}));
  return shape;
}

}  // namespace netcdf::detail
