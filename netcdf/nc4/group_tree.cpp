#include "netcdf/nc4/group_tree.h"

#include <fmt/format.h>

#include <algorithm>

#include "hdf5/hdf5.h"
#include "netcdf/nc4/attributes.h"
#include "netcdf/nc4/variables.h"
#include "netcdf/nc4/nc4_file.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;

namespace {

// Lets go of the datasets a group's build opened, once their descriptions have moved into the file's
// dataset cache: each still holds caches of its own, and any left out of the cache its header's
// attributes too. For the thousands of variables of a tape, letting go of them one after another costs
// as much as a step of the build, so from as many as the build spreads over the worker pool they go there too.
void release_datasets(std::vector<hdf5::Dataset> datasets) {
  if (datasets.size() < hdf5::kParallelSplitMembers) return;
  auto release = [&](size_t i) -> hdf5::Result<void> {
    const hdf5::Dataset gone = std::move(datasets[i]);
    return {};
  };
  (void)hdf5::WorkerPool::shared().parallel_for_helped(datasets.size(), release);
}

// One group without its subgroups, the scope it hands down and the subgroups themselves.
struct GroupLevel {
  NcGroup group;
  InheritedScope scope;
  std::vector<hdf5::Group> subgroups;
};

Result<GroupLevel, NcError> build_level(const hdf5::Group& group, const std::string& name,
                                        const InheritedScope& inherited, const std::vector<uint64_t>& path) {
  if (std::find(path.begin(), path.end(), group.address) != path.end()) {
    if (group.soft_link) {
      return err(NcError::InvalidData(
          fmt::format("group '{}' is a soft link to a group that encloses it (a soft-link cycle)", name)));
    }
    return err(NcError::InvalidData(
        fmt::format("group '{}' links back to a group that encloses it (a hard-link cycle)", name)));
  }
  if (path.size() >= kMaxGroupDepth) {
    return err(NcError::InvalidData(fmt::format("group '{}' is nested deeper than {} levels", name, kMaxGroupDepth)));
  }
  auto children = hdf5::group_children(group);
  if (!children) return err(NcError::Hdf5(std::move(children).error()));
  // A member that is there but cannot be read may be a variable: leaving it out would make it absent,
  // and a lookup of it would answer "no such variable" for a damaged one.
  if (!children.value().unreadable.empty()) {
    hdf5::UnreadableMember& first = children.value().unreadable.front();
    return err(NcError::Hdf5(std::move(first.error).with_context(first.name)));
  }
  const std::vector<hdf5::Dataset>& datasets = children.value().datasets;

  ASSIGN_OR_RETURN(GroupDimensions own, read_dimension_scales(datasets));
  GroupLevel level;
  InheritedScope& scope = level.scope;
  scope.dimensions = merge_inherited_dimensions(own.dimensions, inherited.dimensions);
  scope.scales = inherited.scales;
  for (auto& [address, dim] : own.scales) scope.scales.insert_or_assign(address, std::move(dim));
  scope.dimids = inherited.dimids;
  for (auto& [id, dim] : own.dimids) scope.dimids.insert_or_assign(id, std::move(dim));
  if (path.empty()) {
    scope.key.emplace();
  } else if (inherited.key && !group.path.empty() && group.path.find('/') == std::string::npos) {
    // The link name itself: a path to the group names it as the walk by path looks it up.
    scope.key = *inherited.key + "/" + group.path;
  }

  NcGroup& out = level.group;
  out.name = name;
  ASSIGN_OR_RETURN(out.variables, read_nc4_variables(datasets, *group.file, scope.scales, scope.dimids));
  ASSIGN_OR_RETURN(ConvertedAttributes attributes,
                   read_object_attributes(group, path.empty() ? std::string("the root group")
                                                              : fmt::format("group '{}'", group.path)));
  out.attributes = std::move(attributes.attributes);
  out.attributes_fault = std::move(attributes.fault);
  out.dimensions = scope.dimensions;
  level.subgroups = std::move(children.value().groups);
  // The variables' handles and the unlimited dimensions' extents open these datasets again by path: from
  // the file's dataset cache, without building them a second time.
  if (scope.key) hdf5::keep_opened(*scope.key, children.value().datasets);
  release_datasets(std::move(children.value().datasets));
  return level;
}

Result<void, NcError> build_subgroups(GroupLevel& level, uint64_t address, std::vector<uint64_t>& path) {
  path.push_back(address);
  for (const hdf5::Group& sub : level.subgroups) {
    auto built = build_group(sub, std::string(own_name(sub.path)), level.scope, path, true);
    if (!built) {
      path.pop_back();
      return err(std::move(built).error());
    }
    level.group.groups.push_back(std::move(built).value());
  }
  path.pop_back();
  return {};
}

NcGroup without_subgroups(const NcGroup& tree) {
  NcGroup root;
  root.name = tree.name;
  root.dimensions = tree.dimensions;
  root.variables = tree.variables;
  root.attributes = tree.attributes;
  root.attributes_fault = tree.attributes_fault;
  return root;
}

}  // namespace

Result<NcGroup, NcError> build_group(const hdf5::Group& group, const std::string& name,
                                     const InheritedScope& inherited, std::vector<uint64_t>& path, bool recursive) {
  ASSIGN_OR_RETURN(GroupLevel level, build_level(group, name, inherited, path));
  if (recursive) RETURN_IF_ERROR(build_subgroups(level, group.address, path));
  return std::move(level.group);
}

Result<NcGroup, NcError> build_group_tree(const std::shared_ptr<hdf5::Hdf5File>& file, bool recursive) {
  const hdf5::Group root = hdf5::root_group(file);
  std::vector<uint64_t> path;
  return build_group(root, "/", InheritedScope{}, path, recursive);
}

// The two cells are filled from one build wherever one build serves both: the whole tree gives the root
// alone, and a root without subgroups is the whole tree. Such a root is kept once, in the tree's cell, and
// handed out as the root too: a tape's root holds thousands of variables, not worth a second copy.
Result<const NcGroup*, NcError> root_group(const Nc4File& nc4) {
  if (const NcGroup* g = nc4.root_group.get()) return g;
  if (const NcGroup* tree = nc4.metadata_tree.get()) {
    if (tree->groups.empty()) return tree;
    return nc4.root_group.set(without_subgroups(*tree));
  }
  const hdf5::Group root = hdf5::root_group(nc4.hdf5);
  ASSIGN_OR_RETURN(GroupLevel level, build_level(root, "/", InheritedScope{}, {}));
  if (level.subgroups.empty()) return nc4.metadata_tree.set(std::move(level.group));
  return nc4.root_group.set(std::move(level.group));
}

Result<const NcGroup*, NcError> group_tree(const Nc4File& nc4) {
  if (const NcGroup* tree = nc4.metadata_tree.get()) return tree;
  // A failed build leaves the cell empty, so the next lookup builds again.
  ASSIGN_OR_RETURN(NcGroup built, build_group_tree(nc4.hdf5, true));
  const NcGroup* tree = nc4.metadata_tree.set(std::move(built));
  if (!nc4.root_group.get() && !tree->groups.empty()) nc4.root_group.set(without_subgroups(*tree));
  return tree;
}

}  // namespace netcdf::nc4
