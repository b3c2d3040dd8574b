// Groups and their members: old-style groups (symbol table, version 1 B-tree, local heap), compact groups
// (link messages in the header) and dense groups (links in a fractal heap, indexed by a version 2 B-tree
// of name records); soft links resolved, subgroups opened by name, and the split of a group's members into
// datasets and subgroups. A group's links are read from storage once per open file (the file's link
// cache), so lookups by name cost a hash lookup however many links the group has.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/file/file.h"

namespace hdf5 {

struct ObjectHeader;
struct ResolvedAttribute;

// One entry of a listing: the link name and the object header it leads to (soft links already followed).
struct GroupMember {
  std::string name;
  uint64_t address = 0;
  // The link is a soft link: how the member was reached, which a refusal of a cycle words; two entries
  // with the same name leading to the same header are the same member either way.
  bool soft_link = false;
  bool operator==(const GroupMember& o) const { return name == o.name && address == o.address; }
};

// A soft link may lead through at most this many further soft links.
inline constexpr uint32_t kMaxSoftLinkDepth = 15;
// Soft links followed for one outside call at most: a target path of several components, each a soft
// link whose own target has several, would otherwise multiply the work at every level of depth.
inline constexpr uint32_t kMaxSoftLinkSteps = 4096;

struct Group {
  std::string path;  // "/" for the root; the member name alone for a group opened from its parent
  std::shared_ptr<const Hdf5File> file;
  uint64_t address = 0;
  uint64_t root_address = 0;  // absolute soft-link targets start here
  bool soft_link = false;      // opened from its parent through a soft link

  // Every member, in storage order: old-style groups in B-tree order; otherwise the compact links in
  // message order, then the dense links in name-hash order. Soft links of old-style groups are symbol
  // table entries of cache type 2; "." in a soft-link target names the group reached so far. Unresolvable
  // soft links and external links are left out. `depth` counts the soft links being followed (0 from
  // outside).
  Result<std::vector<GroupMember>> members(uint32_t depth = 0) const;

  // The object header address that a soft-link target path leads to, starting from this group (or from
  // the root for a path starting with "/").
  Result<uint64_t> resolve_soft_link(const std::string& target, uint32_t depth) const;

  // The member group with exactly this name (one path component).
  Result<Group> group(const std::string& name) const;

  // The first member with exactly this name whose link can be followed, or nothing. One hash lookup in
  // the group's links (gathered once per open file), plus the resolution of that link when it is soft.
  Result<std::optional<GroupMember>> member(const std::string& name) const;

  // Every attribute of the group's object header, variable-length strings fetched (see attribute_api.h).
  Result<std::vector<ResolvedAttribute>> attributes() const;

  // The members split into opened datasets, subgroup handles and members that cannot be read, each in
  // member order. Defined with the dataset reader, which opens the datasets: see `split_children` below.
  template <typename DatasetT>
  struct Children;

 private:
  struct Budget {
    uint32_t steps_left = kMaxSoftLinkSteps;
  };
  // The first member named `name` (only links of that name are resolved), or nothing.
  // A null budget is an outside call: every soft link of the listing then gets a budget of its own, so one
  // runaway link cannot starve the others.
  Result<std::optional<GroupMember>> find_member(const std::string& name, uint32_t depth, Budget* budget) const;
  Result<std::vector<GroupMember>> collect(uint32_t depth, const std::string* only, Budget* budget) const;
  Result<Group> member_group(const std::string& name, uint32_t depth, Budget* budget) const;
  Result<uint64_t> resolve(const std::string& target, uint32_t depth, Budget& budget) const;
};

// The root group of the file: path "/", its object header address as both address and root address.
Group root_group(const std::shared_ptr<const Hdf5File>& file);

// A committed datatype: a header with a datatype message and neither a data layout nor any group message.
// Such objects are neither datasets nor groups.
bool is_committed_datatype(const ObjectHeader& header);

// What a member is, as the children split sees it, once its header has been read: a committed datatype
// is neither a dataset nor a group.
enum class MemberKind : uint8_t { Group, Dataset, CommittedDatatype };
// Fails with the header's own error when the member's object header cannot be read (a checksum that
// fails, a message this reader does not decode, a shared-message table).
Result<MemberKind> member_kind(const Hdf5File& file, uint64_t address);

// A member that is there but cannot be taken for a dataset or a group: its header does not read, or its
// dataset cannot be opened. The error is the reader's own, unwrapped.
struct UnreadableMember {
  std::string name;
  uint64_t address = 0;
  Hdf5Error error;
};

template <typename DatasetT>
struct Group::Children {
  std::vector<DatasetT> datasets;
  std::vector<Group> groups;
  // Never dropped in silence: a view that takes the group's members as its own must fail on these, or
  // a damaged member would pass for an absent one.
  std::vector<UnreadableMember> unreadable;
};

// The split of Group::children, with the dataset opener of the dataset reader as `open_member`:
// (const std::shared_ptr<const Hdf5File>&, const GroupMember&) -> Result<DatasetT>, called for members
// whose headers read as datasets. Members whose headers read as groups are groups; committed datatypes
// are left out; a member whose header does not read, or whose dataset fails to open, is unreadable.
// From this many members on, the members' headers are read and their datasets opened on the worker pool
// (a tape's group holds thousands of variables); each member's outcome depends on its own header alone,
// and the outcomes are gathered in member order, so the split is the same either way.
inline constexpr size_t kParallelSplitMembers = 64;

template <typename DatasetT, typename OpenMember>
Result<Group::Children<DatasetT>> split_children(const Group& group, OpenMember&& open_member) {
  ASSIGN_OR_RETURN(std::vector<GroupMember> members, group.members(0));
  struct Outcome {
    bool is_group = false;
    std::optional<DatasetT> dataset;
    std::optional<Hdf5Error> error;
  };
  std::vector<Outcome> outcomes(members.size());
  auto split_one = [&](size_t i) -> Result<void> {
    const GroupMember& m = members[i];
    auto kind = member_kind(*group.file, m.address);
    if (!kind.ok()) {
      outcomes[i].error.emplace(std::move(kind).error());
      return {};
    }
    switch (*kind) {
      case MemberKind::Group:
        outcomes[i].is_group = true;
        break;
      case MemberKind::Dataset: {
        auto opened = open_member(group.file, m);
        if (opened.ok()) {
          outcomes[i].dataset.emplace(std::move(opened).value());
        } else {
          outcomes[i].error.emplace(std::move(opened).error());
        }
        break;
      }
      case MemberKind::CommittedDatatype:
        break;
    }
    return {};
  };
  if (members.size() >= kParallelSplitMembers) {
    RETURN_IF_ERROR(WorkerPool::shared().parallel_for_helped(members.size(), split_one));
  } else {
    for (size_t i = 0; i < members.size(); ++i) RETURN_IF_ERROR(split_one(i));
  }
  Group::Children<DatasetT> out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (outcomes[i].is_group) {
      out.groups.push_back(
          Group{members[i].name, group.file, members[i].address, group.root_address, members[i].soft_link});
    } else if (outcomes[i].dataset) {
      out.datasets.push_back(std::move(*outcomes[i].dataset));
    } else if (outcomes[i].error) {
      out.unreadable.push_back(UnreadableMember{members[i].name, members[i].address, std::move(*outcomes[i].error)});
    }
  }
  return out;
}

// A dataset path taken apart: the components (empty pieces dropped) and the cache key "/a/b".
struct DatasetPath {
  std::vector<std::string> components;
  std::string key;
};

// Fails with DatasetNotFound (the path) wrapped in the path as context when no component is left.
Result<DatasetPath> parse_dataset_path(const std::string& path);

// The dataset-by-path walk: every component but the last is opened as a subgroup from the root, the last
// one is looked up among the members and opened with `open_member` (as for `split_children`). Every
// failure comes back wrapped in `path` as context; a missing last member, or one that is a group or a
// committed datatype, is DatasetNotFound carrying that component, while a member whose header or dataset
// cannot be read fails with that reader's error. The dataset cache around it belongs to the dataset reader.
template <typename DatasetT, typename OpenMember>
Result<DatasetT> walk_to_dataset(const std::shared_ptr<const Hdf5File>& file, const std::string& path,
                                 const DatasetPath& parsed, OpenMember&& open_member) {
  Group current = root_group(file);
  for (size_t i = 0; i + 1 < parsed.components.size(); ++i) {
    auto next = current.group(parsed.components[i]);
    if (!next.ok()) return err(std::move(next).error().with_context(path));
    current = std::move(next).value();
  }
  const std::string& last = parsed.components.back();
  auto found = current.member(last);
  if (!found.ok()) return err(std::move(found).error().with_context(path));
  if (!*found) return err(Hdf5Error::DatasetNotFound(last).with_context(path));
  auto kind = member_kind(*file, (*found)->address);
  if (!kind.ok()) return err(std::move(kind).error().with_context(path));
  if (*kind != MemberKind::Dataset) return err(Hdf5Error::DatasetNotFound(last).with_context(path));
  auto opened = open_member(file, **found);
  if (!opened.ok()) return err(std::move(opened).error().with_context(path));
  return std::move(opened).value();
}

}  // namespace hdf5
