#include "apps/brastel/message_bytes.h"

#include <algorithm>
#include <sys/mman.h>

namespace brastel {

KeptMessage& KeptMessage::operator=(KeptMessage&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    buffer_ = std::move(other.buffer_);
    pins_ = std::exchange(other.pins_, nullptr);
    pinned_ = other.pinned_;
  }
  return *this;
}

void KeptMessage::release() {
  if (owner_ && buffer_.bytes) owner_->give_back(std::move(buffer_));
  owner_ = nullptr;
  if (pins_) std::exchange(pins_, nullptr)->remove(pinned_);
}

uint8_t* MessageBytes::reading_buffer(uint64_t len, uint64_t input_size) {
  if (len > reading_.capacity) {
    // Messages of one file often grow by a few octets from one to the next; doubling (up to the file's
    // length) keeps each growth from mapping and faulting in a fresh buffer of the same size.
    const uint64_t capacity = std::max(len, std::min(input_size, 2 * reading_.capacity));
    reading_.bytes.reset();
    reading_.capacity = 0;
    reading_.bytes = std::unique_ptr<uint8_t[], ReleaseBuffer>(common::HugePageAllocator<uint8_t>().allocate(capacity),
                                                               ReleaseBuffer{capacity});
    reading_.capacity = capacity;
    // Faulted in by one call rather than a trap per small page as the read fills it. The fields being
    // decoded hold several buffers at once, so each message read while the workers fault in their own
    // memory may land in a fresh one; faults taken one by one then queue behind theirs. A hint only.
    if (capacity >= common::HugePageAllocator<uint8_t>::kMapped) {
      ::madvise(reading_.bytes.get(), capacity & ~uint64_t{4095}, MADV_POPULATE_WRITE);
    }
  }
  return reading_.bytes.get();
}

KeptMessage MessageBytes::keep() {
  InputBuffer next;
  if (!spares_.empty()) {
    // The largest: a buffer the next message outgrows is mapped anew, and unmapping the old one, which
    // every worker has read, interrupts them all.
    auto largest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->capacity > largest->capacity) largest = it;
    }
    next = std::move(*largest);
    spares_.erase(largest);
    spare_bytes_ -= next.capacity;
  }
  std::swap(reading_, next);
  kept_bytes_ += next.capacity;
  return KeptMessage(this, std::move(next));
}

void MessageBytes::give_back(InputBuffer buffer) {
  kept_bytes_ -= buffer.capacity;
  if (spare_bytes_ + buffer.capacity > spare_limit_) return;
  spare_bytes_ += buffer.capacity;
  spares_.push_back(std::move(buffer));
}

}  // namespace brastel
