// The links of each group of one open file as its storage holds them, gathered on the first look at the
// group and kept with an index by name, so that finding a member by name costs one hash lookup instead of
// a walk over every link of the group. Soft links are kept as their paths: what they lead to is resolved
// by each lookup, since it depends on other groups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hdf5/messages/link.h"

namespace hdf5 {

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

class LinkCache {
 public:
  // The lock is held only for the lookup and the insertion, never while a group's links are read.
  std::shared_ptr<const GroupLinks> find(uint64_t group_address) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(group_address);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Keeps the first entry stored for an address; returns the entry the cache holds afterwards.
  std::shared_ptr<const GroupLinks> insert(uint64_t group_address, std::shared_ptr<const GroupLinks> links) {
    links_gathered_.fetch_add(links->links.size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.emplace(group_address, std::move(links)).first->second;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  // How many links were read from storage into the cache, over the life of the file.
  uint64_t links_gathered() const { return links_gathered_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const GroupLinks>> entries_;
  std::atomic<uint64_t> links_gathered_{0};
};

}  // namespace hdf5
