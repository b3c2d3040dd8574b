// The lengths of zero-length unlimited dimensions, resolved once when a file is opened from the extents of
// the datasets that use them (the netCDF-4 writer leaves such a dimension at length 0 in the metadata).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netcdf/base/types.h"
#include "netcdf/netcdf_file.h"

namespace netcdf::detail {

// True when any dimension of the list is a key of the overrides.
bool has_overridden_dimension(const std::vector<NcDimension>& dimensions, const DimensionOverrides& overrides);

// One variable considered when resolving a zero-length dimension D.
struct UnlimitedCandidate {
  uint64_t other_cells = 1;  // product of the other dimensions' lengths (0 counts as 1)
  size_t axis = 0;           // position of D among the variable's dimensions
  uint8_t cls = 2;           // 0: named D; 1: a time-like name ("time", "times", "xtime", ...); 2: other
  const NcVariable* variable = nullptr;
};

// The candidates for dimension `name` among the group's variables, sorted by (class, other_cells) with
// file order kept among equal keys. Variables whose other dimensions overflow are left out.
std::vector<UnlimitedCandidate> unlimited_candidates(const NcGroup& group, std::string_view name);

// The current dimension sizes of the dataset named like a variable; nothing when it cannot be opened.
using DatasetExtents = std::function<std::optional<std::vector<uint64_t>>(const std::string& name)>;

// Resolves every zero-length root dimension from the extents of the datasets that use it. A dimension
// left unresolved is simply absent from the result; nothing here fails.
DimensionOverrides resolve_unlimited_dimensions(const NcGroup& root, const DatasetExtents& extents);

}  // namespace netcdf::detail
