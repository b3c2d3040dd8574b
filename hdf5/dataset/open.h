// Ways into a file's datasets: by group member, by slash-separated path (through the file's dataset cache),
// and the split of a group's members into datasets and subgroups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/dataset/dataset.h"
#include "hdf5/object/group.h"

namespace hdf5 {

// Dataset::open_member for a group member.
Result<Dataset> open_member(const std::shared_ptr<const Hdf5File>& file, const GroupMember& member);

// The dataset at `path` ("T2", "/T2", "//T2" and "T2/" are one dataset); repeated paths come from the
// file's dataset cache and share their chunk-location caches.
Result<Dataset> open_dataset(const std::shared_ptr<const Hdf5File>& file, const std::string& path);

// Keeps `datasets`, opened members of the group at `group_key` ("" for the root, "/a/b" below it), in
// their file's dataset cache, as open_dataset keeps a dataset it opened by its path: the open of one of
// them by path then builds nothing again. The cache shares their records (descriptions and caches) with
// them, as it does with a dataset opened by path. A name no path can spell (empty, or with a '/') is left
// out, and a path the cache holds keeps what it holds.
void keep_opened(const std::string& group_key, std::vector<Dataset>& datasets);

struct GroupChildren {
  std::vector<Dataset> datasets;
  std::vector<Group> groups;
  std::vector<UnreadableMember> unreadable;  // see Group::Children
};
Result<GroupChildren> group_children(const Group& group);

}  // namespace hdf5
