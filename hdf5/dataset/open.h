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

struct GroupChildren {
  std::vector<Dataset> datasets;
  std::vector<Group> groups;
  std::vector<UnreadableMember> unreadable;  // see Group::Children
};
Result<GroupChildren> group_children(const Group& group);

}  // namespace hdf5
