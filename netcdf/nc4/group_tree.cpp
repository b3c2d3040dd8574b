#include "netcdf/nc4/group_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file.h"
#include "hdf5/group.h"
#include "netcdf/nc4/attributes.h"
#include "netcdf/nc4/variables.h"
#include "netcdf/nc_file.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;

Result<NcGroup, NcError> build_group(const hdf5::Group& group, const std::string& name,
                                     const InheritedScope& inherited, std::vector<uint64_t>& path, bool recursive) {
  if (std::find(path.begin(), path.end(), group.address) != path.end()) {
    return err(NcError::InvalidData(
        fmt::format("group '{}' links back to a group that encloses it (a hard-link cycle)", name)));
  }
  if (path.size() >= kMaxGroupDepth) {
    return err(NcError::InvalidData(fmt::format("group '{}' is nested deeper than {} levels", name, kMaxGroupDepth)));
  }
  auto children = hdf5::group_children(group);
  if (!children) return err(NcError::Hdf5(std::move(children).error()));
  const std::vector<hdf5::Dataset>& datasets = children.value().datasets;
  const std::vector<hdf5::Group>& subgroups = children.value().groups;

  ASSIGN_OR_RETURN(GroupDimensions own, read_dimension_scales(datasets));
  InheritedScope scope;
  scope.dimensions = merge_inherited_dimensions(own.dimensions, inherited.dimensions);
  scope.scales = inherited.scales;
  for (auto& [address, dim] : own.scales) scope.scales.insert_or_assign(address, std::move(dim));
  scope.dimids = inherited.dimids;
  for (auto& [id, dim] : own.dimids) scope.dimids.insert_or_assign(id, std::move(dim));

  NcGroup out;
  out.name = name;
  ASSIGN_OR_RETURN(out.variables, read_nc4_variables(datasets, *group.file, scope.scales, scope.dimids));
  ASSIGN_OR_RETURN(out.attributes, read_object_attributes(group));
  if (recursive) {
    path.push_back(group.address);
    for (const hdf5::Group& sub : subgroups) {
      auto built = build_group(sub, std::string(own_name(sub.path)), scope, path, true);
      if (!built) {
        path.pop_back();
        return err(std::move(built).error());
      }
      out.groups.push_back(std::move(built).value());
    }
    path.pop_back();
  }
  out.dimensions = std::move(scope.dimensions);
  return out;
}

Result<NcGroup, NcError> build_group_tree(const std::shared_ptr<hdf5::Hdf5File>& file, bool recursive) {
  const hdf5::Group root = hdf5::root_group(file);
  std::vector<uint64_t> path;
  return build_group(root, "/", InheritedScope{}, path, recursive);
}

Result<const NcGroup*, NcError> root_group(const Nc4File& nc4) {
  if (const NcGroup* g = nc4.root_group.get()) return g;
  ASSIGN_OR_RETURN(NcGroup built, build_group_tree(nc4.hdf5, false));
  const NcGroup* stored = nc4.root_group.set(std::move(built));
  if (!stored) {
    std::fputs("root metadata must be initialized after successful build\n", stderr);
    std::abort();
  }
  return stored;
}

}  // namespace netcdf::nc4
