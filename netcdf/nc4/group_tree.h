// The NetCDF metadata tree of a netCDF-4 file, built from its HDF5 groups: each group with its
// dimensions (its own scales, then the inherited ones it does not shadow), variables, attributes and
// subgroups. The tree is kept in the file's Nc4File (nc4/nc4_file.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/nc4/dimension_scales.h"
#include "netcdf/base/types.h"

namespace hdf5 {
class Hdf5File;
struct Group;
}  // namespace hdf5

namespace netcdf {
struct Nc4File;
}

namespace netcdf::nc4 {

// Groups nested deeper than this are refused: no netCDF-4 file needs them, and the bound keeps a crafted
// hierarchy from exhausting the stack.
inline constexpr size_t kMaxGroupDepth = 64;

// The root group "/" and, when `recursive`, every group below it.
common::Result<NcGroup, NcError> build_group_tree(const std::shared_ptr<hdf5::Hdf5File>& file, bool recursive);

// What a group hands to its subgroups.
struct InheritedScope {
  std::vector<NcDimension> dimensions;
  ScaleMap scales;
  DimidMap dimids;
  // The path of the group that hands the scope down ("" for the root), by which the datasets below it
  // are opened; none where a group's name cannot be spelled in a path.
  std::optional<std::string> key;
};

// One group and, when `recursive`, all groups below it. `path` holds the object header addresses of the
// enclosing groups, root first: a group found on it again closes a cycle, through a hard or a soft link,
// and is refused.
common::Result<NcGroup, NcError> build_group(const hdf5::Group& group, const std::string& name,
                                             const InheritedScope& inherited, std::vector<uint64_t>& path,
                                             bool recursive);

// The root group alone, built on first use and kept in the file's cell.
common::Result<const NcGroup*, NcError> root_group(const Nc4File& nc4);

// The whole group tree, built on first use and kept in the file's cell.
common::Result<const NcGroup*, NcError> group_tree(const Nc4File& nc4);

}  // namespace netcdf::nc4
