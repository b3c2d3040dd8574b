// A map from keys to shared, immutable values that many threads read and fill: one open file's parsed
// structures by address or path. The lock is held only for the lookup and the insertion, never while a
// value is read or parsed, so two threads may build the same value; the first one stored is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace common {

template <typename Key, typename Value>
class SharedCache {
 public:
  static constexpr uint64_t kUnbounded = UINT64_MAX;

  // `max_held_bytes`: what the values the cache keeps may hold together, as their inserters count it.
  explicit SharedCache(uint64_t max_held_bytes = kUnbounded) : max_held_(max_held_bytes) {}

  std::shared_ptr<const Value> find(const Key& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Keeps the first value stored for a key and returns the value the cache holds afterwards. A value whose
  // `bytes` would take the cache past its budget is not kept (and returned as it came): past the budget a
  // value is built for each use and then dropped.
  std::shared_ptr<const Value> insert(const Key& key, std::shared_ptr<const Value> value, uint64_t bytes = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    if (bytes > max_held_ - held_) return value;
    held_ += bytes;
    return entries_.emplace(key, std::move(value)).first->second;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  uint64_t held_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<const Value>> entries_;
  const uint64_t max_held_;
  uint64_t held_ = 0;
};

}  // namespace common
