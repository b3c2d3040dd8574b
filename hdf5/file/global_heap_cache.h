// Parsed global heap collections of one open file by address. Every variable-length string and every
// "DIMENSION_LIST" entry names a collection, and a file usually holds a handful of them for thousands of
// references: each is read and parsed once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hdf5 {

struct GlobalHeapCollection;

class GlobalHeapCache {
 public:
  // Collections overlap freely in a damaged file (any "GCOL" found at a referenced address parses), so
  // what the cache holds is capped; past the cap a collection is parsed for each use and then dropped.
  static constexpr uint64_t kMaxHeldBytes = 64ull << 20;

  // The lock is held only for the lookup and the insertion, never while a collection is read or parsed.
  std::shared_ptr<const GlobalHeapCollection> find(uint64_t address) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(address);
    return it == entries_.end() ? nullptr : it->second;
  }
  // `bytes`: what the parsed collection holds, counted against the cap.
  void insert(uint64_t address, std::shared_ptr<const GlobalHeapCollection> collection, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.count(address) != 0 || bytes > kMaxHeldBytes - held_) return;
    held_ += bytes;
    entries_.emplace(address, std::move(collection));
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const GlobalHeapCollection>> entries_;
  uint64_t held_ = 0;
};

}  // namespace hdf5
