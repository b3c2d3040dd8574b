// A value filled at most once, on first use, by whichever thread gets there first. Threads that compute it
// at the same time all offer theirs; the cell keeps the first and every caller goes on with that one.
#pragma once

#include <memory>
#include <mutex>

namespace common {

template <typename T>
class OnceCell {
 public:
  // The stored value, or null before the first store. A stored value is never replaced, so the pointer
  // stays valid as long as the cell.
  const T* get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.get();
  }
  // Stores `v` unless a value is there already; returns the value the cell holds afterwards. Filling the
  // cell does not change what its owner holds, only when it is computed, so it is allowed on a const cell.
  const T* set(T v) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) value_ = std::make_shared<const T>(std::move(v));
    return value_.get();
  }
  // The same for a value already shared with someone else (another cache holding the same list).
  const T* offer(std::shared_ptr<const T> v) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) value_ = std::move(v);
    return value_.get();
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const T> value_;
};

}  // namespace common
