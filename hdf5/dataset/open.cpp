// Opening datasets: a group member's header read and built into a handle, a path walked to its dataset
// through the file's dataset cache, and a group's members split into datasets and subgroups.
#include "hdf5/dataset/open.h"

#include "hdf5/dataset/detail/description.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/object/attribute_api.h"
#include "hdf5/format/object_header.h"

namespace hdf5 {

Result<Dataset> Dataset::open_member(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                     uint64_t address) {
  ASSIGN_OR_RETURN(auto header, file->object_header(address));
  ASSIGN_OR_RETURN(std::vector<Attribute> attributes, collect_attributes(header->messages, *file));
  return from_messages(file, name, address, header->messages, std::move(attributes));
}

Result<Dataset> open_member(const std::shared_ptr<const Hdf5File>& file, const GroupMember& member) {
  return Dataset::open_member(file, member.name, member.address);
}

Result<Dataset> open_dataset(const std::shared_ptr<const Hdf5File>& file, const std::string& path) {
  ASSIGN_OR_RETURN(const DatasetPath parsed, parse_dataset_path(path));
  detail::DatasetCache& cache = detail::file_caches(*file).dataset_cache;
  if (auto hit = cache.find(parsed.key)) return detail::DatasetInside::make(std::move(hit), file);
  auto opener = [](const std::shared_ptr<const Hdf5File>& f, const GroupMember& m) { return open_member(f, m); };
  ASSIGN_OR_RETURN(Dataset d, walk_to_dataset<Dataset>(file, path, parsed, opener));
  cache.insert(parsed.key, detail::DatasetInside::record(d));
  return d;
}

void keep_opened(const std::string& group_key, std::vector<Dataset>& datasets) {
  for (Dataset& d : datasets) {
    const std::string& name = d.path();
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::string key = group_key + "/" + name;
    // A record is shared, not copied: its caches are those of a dataset just opened, which has read nothing.
    detail::file_caches(detail::file_of(d)).dataset_cache.insert(key, detail::DatasetInside::record(d));
  }
}

Result<GroupChildren> group_children(const Group& group) {
  auto opener = [](const std::shared_ptr<const Hdf5File>& f, const GroupMember& m) { return open_member(f, m); };
  ASSIGN_OR_RETURN(auto split, split_children<Dataset>(group, opener));
  GroupChildren out;
  out.datasets = std::move(split.datasets);
  out.groups = std::move(split.groups);
  out.unreadable = std::move(split.unreadable);
  return out;
}

}  // namespace hdf5
