// Parsed, resolved object headers of one open file by address. Entries are never evicted: groups,
// datasets and attributes of one object share one parsed header.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hdf5 {

struct ObjectHeader;

class HeaderCache {
 public:
  // The lock is held only for the lookup and the insertion, never while a header is read or parsed.
  std::shared_ptr<const ObjectHeader> find(uint64_t address) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(address);
    return it == entries_.end() ? nullptr : it->second;
  }
  void insert(uint64_t address, std::shared_ptr<const ObjectHeader> header) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[address] = std::move(header);
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const ObjectHeader>> entries_;
};

}  // namespace hdf5
