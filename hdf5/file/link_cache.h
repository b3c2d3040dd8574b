// The links of each group of one open file as its storage holds them, gathered on the first look at the
// group and kept with an index by name, so that finding a member by name costs one hash lookup instead of
// a walk over every link of the group. Soft links are kept as their paths: what they lead to is resolved
// by each lookup, since it depends on other groups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/shared_cache.h"
#include "hdf5/messages/link.h"

namespace hdf5::detail {

// A link as found in storage, before any soft link is followed.
struct RawLink {
  std::string name;
  LinkTarget target;
};

struct GroupLinks {
  // Storage order: old-style groups in B-tree order; otherwise the compact links in message order, then
  // the dense links in name-hash order.
  std::vector<RawLink> links;
  // Positions in `links` of every link of a name, in storage order (a name may repeat between the
  // header's links and the dense ones, or in a damaged file).
  std::unordered_map<std::string, std::vector<uint32_t>> by_name;
  // Links from the header (all of them for an old-style group); the dense ones follow.
  size_t compact_count = 0;
};

// The links each group's storage holds, by the group's object header address.
class LinkCache : public common::SharedCache<uint64_t, GroupLinks> {
 public:
  // Keeps the first entry stored for an address; returns the entry the cache holds afterwards.
  std::shared_ptr<const GroupLinks> insert(uint64_t group_address, std::shared_ptr<const GroupLinks> links) {
    links_gathered_.fetch_add(links->links.size(), std::memory_order_relaxed);
    return SharedCache::insert(group_address, std::move(links));
  }
  // How many links were read from storage into the cache, over the life of the file.
  uint64_t links_gathered() const { return links_gathered_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> links_gathered_{0};
};

}  // namespace hdf5::detail
