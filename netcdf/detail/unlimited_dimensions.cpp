/*
 * Finds lengths for zero-length root dimensions from the extents of the datasets that use them.
 * For each such dimension the root group's variables are ranked, closest name first and then
 * fewest other cells, and their extents are asked for in that order. The first nonzero extent
 * fixes the rank that counts, and the datasets of that rank must agree on one length. A dimension
 * without such agreement gets no entry in the map.
 */
#include "netcdf/detail/unlimited_dimensions.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/checked.h"

namespace netcdf::detail {

bool has_overridden_dimension(const std::vector<NcDimension>& dimensions, const DimensionOverrides& overrides) {
  if (overrides.empty()) return false;
  for (const auto& d : dimensions) {
    if (overrides.count(d.name)) return true;
  }
  return false;
}

namespace {

// The dimension's own name must match exactly, while the time-like names ignore case: for "Time",
// a variable "Time" gives 0, "XTIME" 1 and "T2" 2.
uint8_t candidate_class(std::string_view var_name, std::string_view dim) {
  if (var_name == dim) return 0;
  const std::string lower = common::ascii_lowercase(var_name);
  for (std::string_view t : {"time", "times", "xtime", "valid_time", "forecast_time"}) {
    if (lower == t) return 1;
  }
  return 2;
}

}  // namespace

std::vector<UnlimitedCandidate> unlimited_candidates(const NcGroup& group, std::string_view name) {
  std::vector<UnlimitedCandidate> out;
  for (const auto& v : group.variables) {
    size_t axis = v.dimensions.size();
    for (size_t i = 0; i < v.dimensions.size(); ++i) {
      if (v.dimensions[i].name == name) {
        axis = i;
        break;
      }
    }
    if (axis == v.dimensions.size()) continue;
    uint64_t cells = 1;
    bool overflow = false;
    for (size_t i = 0; i < v.dimensions.size() && !overflow; ++i) {
      if (i == axis) continue;
      // Lengths 0, 3, 4 with the axis at 0 give 12 cells; another zero length counts as 1, so it
      // cannot wipe out the product.
      const uint64_t len = v.dimensions[i].len == 0 ? 1 : v.dimensions[i].len;
      auto m = common::checked_mul(cells, len);
      if (!m) overflow = true;
      else cells = *m;
    }
    if (overflow) continue;
    // The candidate points into group.variables, so the group must outlive the result unchanged.
    out.push_back(UnlimitedCandidate{cells, axis, candidate_class(v.name, name), &v});
  }
  std::stable_sort(out.begin(), out.end(), [](const UnlimitedCandidate& a, const UnlimitedCandidate& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.other_cells < b.other_cells;
  });
  return out;
}

DimensionOverrides resolve_unlimited_dimensions(const NcGroup& root, const DatasetExtents& extents) {
  DimensionOverrides map;
  if (!extents) return map;
  std::vector<std::string> zero;
  for (const auto& d : root.dimensions) {
    if (d.len == 0) zero.push_back(d.name);
  }
  for (const auto& name : zero) {
    const auto candidates = unlimited_candidates(root, name);
    bool keyed = false;
    bool failed = false;
    uint8_t key_cls = 0;
    uint64_t key_cells = 0;
    std::vector<uint64_t> sizes;
    for (const auto& c : candidates) {
      if (keyed && (c.cls != key_cls || c.other_cells != key_cells)) break;
      auto dims = extents(c.variable->name);
      if (!dims) continue;
      // A different rank would make c.axis an invalid index below; it gives up the whole
      // dimension, even when sizes were already collected.
      if (dims->size() != c.variable->dimensions.size() || !common::checked_product(*dims)) {
        failed = true;
        break;
      }
      // A dataset without a record along the dimension (a dimension scale written with length 0 beside
      // variables that hold records) says nothing about the record count, as for the netCDF library,
      // which takes the length from the variables that hold records.
      if ((*dims)[c.axis] == 0) continue;
      if (!keyed) {
        keyed = true;
        key_cls = c.cls;
        key_cells = c.other_cells;
      }
      sizes.push_back((*dims)[c.axis]);
    }
    if (failed || sizes.empty() || sizes.front() == 0) continue;
    // Sizes 24 and 24 give 24; 24 and 25 leave the dimension unresolved.
    if (std::all_of(sizes.begin(), sizes.end(), [&](uint64_t s) { return s == sizes.front(); })) {
      map[name] = sizes.front();
    }
  }
  return map;
}

}  // namespace netcdf::detail
