#include "apps/brastel/message_bytes.h"

#include <algorithm>
#include <sys/mman.h>

#include <fmt/format.h>

namespace brastel {

KeptMessage& KeptMessage::operator=(KeptMessage&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    buffer_ = std::move(other.buffer_);
    pinned_ = std::exchange(other.pinned_, std::nullopt);
  }
  return *this;
}

void KeptMessage::release() {
  MessageBytes* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  if (buffer_.bytes) owner->give_back(std::move(buffer_));
  if (pinned_) owner->unpin(*std::exchange(pinned_, std::nullopt));
}

StreamHold& StreamHold::operator=(StreamHold&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->drop_stream(stream_);
    owner_ = std::exchange(other.owner_, nullptr);
    stream_ = other.stream_;
  }
  return *this;
}

StreamHold::~StreamHold() {
  if (owner_) owner_->drop_stream(stream_);
}

uint8_t* MessageBytes::reading_buffer(uint64_t len, uint64_t input_size) {
  last_read_stream_ = false;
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

StreamHold MessageBytes::hold_stream(common::StreamBytes whole) {
  stream_ = std::move(whole);
  pins_.clear();
  last_read_stream_ = false;
  last_stream_read_ = 0;
  return StreamHold(this, ++streams_held_);
}

common::Result<std::span<const uint8_t>, grib::GribError> MessageBytes::stream_read(uint64_t offset, uint64_t len) {
  if (offset < stream_.discarded()) {
    return common::err(grib::GribError::io(grib::IoError{
        std::nullopt, fmt::format("a stream is read forward only: its bytes before offset {} were let go, {} "
                                  "bytes wanted at offset {}",
                                  stream_.discarded(), len, offset)}));
  }
  // The bytes before this read are no longer viewed, unless a message among them is kept: a stream held
  // whole then costs its memory only until it is converted, not until the run ends.
  const uint64_t keep_from = pins_.empty() ? offset : std::min(offset, *pins_.begin());
  stream_.discard_before(keep_from);
  last_read_stream_ = true;
  last_stream_read_ = offset;
  return stream_.bytes().subspan(offset, len);
}

void MessageBytes::drop_stream(uint64_t stream) {
  if (stream != streams_held_) return;
  stream_ = common::StreamBytes();
  pins_.clear();
  last_read_stream_ = false;
}

KeptMessage MessageBytes::keep() {
  if (last_read_stream_) {
    pins_.insert(last_stream_read_);
    return KeptMessage(this, last_stream_read_);
  }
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

// A message kept after its stream was dropped has nothing left to unpin.
void MessageBytes::unpin(uint64_t offset) {
  if (const auto it = pins_.find(offset); it != pins_.end()) pins_.erase(it);
}

}  // namespace brastel
