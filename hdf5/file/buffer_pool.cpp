/*
 * Recycles byte buffers by exact size, so that repeated decodes can skip a fresh allocation. share
 * wraps a filled buffer in a shared pointer whose deleter passes it to give, which keeps it until
 * a take of the same size moves it out. The spares and their byte total change together under one
 * mutex.
 */
#include "hdf5/file/buffer_pool.h"

#include <cstddef>
#include <utility>

#include "common/huge_pages.h"

namespace hdf5::detail {

namespace {

// Deletes shared bytes, first offering their buffer to the pool while it lives.
struct GiveBack {
  std::weak_ptr<BufferPool> pool;
  void operator()(const common::ByteBuffer* bytes) const noexcept {
    // Owned again from here, so the buffer is freed whether the pool is gone, give refuses it or
    // give throws.
    std::unique_ptr<common::ByteBuffer> owned(const_cast<common::ByteBuffer*>(bytes));
    if (auto p = pool.lock()) {
      try {
        p->give(std::move(*owned));
      } catch (...) {
      }
    }
  }
};

}  // namespace

common::ByteBuffer BufferPool::take(size_t n) {
  common::ByteBuffer dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = spares_.size(); i-- > 0;) {
      if (spares_[i].size() != n) continue;
      common::ByteBuffer v = std::move(spares_[i]);
      spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= n;
      ++reused_;
      return v;
    }
    ++made_;
    if (!spares_.empty()) {
      bytes_ -= spares_.front().size();
      dropped = std::move(spares_.front());
      spares_.erase(spares_.begin());
    }
  }
  // Freed outside the lock, before the new buffer is made.
  dropped = common::ByteBuffer();
  return common::prefaulted_vector<uint8_t, common::DefaultInitAllocator<uint8_t>>(n);
}

void BufferPool::give(common::ByteBuffer&& buffer) {
  if (buffer.size() < kMinSize) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The newcomer counts too: four spares of 8 MiB fill the 32 MiB, and a fifth stays unmoved with
  // the caller.
  if (spares_.size() >= kMaxCount || bytes_ + buffer.size() > kMaxBytes) return;
  bytes_ += buffer.size();
  spares_.push_back(std::move(buffer));
}

SharedBytes BufferPool::share(common::ByteBuffer&& buffer) {
  return SharedBytes(new common::ByteBuffer(std::move(buffer)), GiveBack{weak_from_this()});
}

void BufferPool::clear() {
  // Declared before the lock, so it is destroyed after the unlock and the spares are freed without
  // holding the mutex.
  std::vector<common::ByteBuffer> gone;
  std::lock_guard<std::mutex> lock(mu_);
  gone.swap(spares_);
  bytes_ = 0;
}

uint64_t BufferPool::made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

uint64_t BufferPool::reused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reused_;
}

size_t BufferPool::spare_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spares_.size();
}

}  // namespace hdf5::detail
