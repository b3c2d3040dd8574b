// The bytes of a run's GRIB messages, in one owner. A message is read by position into the reading buffer,
// which serves message after message and input after input; while fields of a message are still being
// decoded its buffer is kept (a KeptMessage) and reading goes on into a spare, and once its last field is
// filed the buffer becomes a spare again. A stream, read whole when it is opened, is the one exception:
// its bytes are its InputFile's, which lets go of them as its reads move past them, except from the first
// message still kept (a StreamPins entry) on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/huge_pages.h"

namespace brastel {

// Returns a read buffer of `size` bytes to the allocator it came from.
struct ReleaseBuffer {
  size_t size = 0;
  void operator()(uint8_t* p) const { common::HugePageAllocator<uint8_t>().deallocate(p, size); }
};

// A read buffer: its bytes, uninitialised until read into, and their number.
struct InputBuffer {
  std::unique_ptr<uint8_t[], ReleaseBuffer> bytes;
  uint64_t capacity = 0;
};

class MessageBytes;

// The offsets of a stream's messages that fields still under way view.
class StreamPins {
 public:
  void add(uint64_t offset) { offsets_.insert(offset); }
  void remove(uint64_t offset) { offsets_.erase(offsets_.find(offset)); }
  std::optional<uint64_t> earliest() const {
    if (offsets_.empty()) return std::nullopt;
    return *offsets_.begin();
  }

 private:
  std::multiset<uint64_t> offsets_;
};

// The buffer of one message, kept past the next read for the fields of it still under way; a spare of the
// MessageBytes it came from again once dropped. For a message of a stream, which stays where it was read,
// it holds the message's offset among its stream's pins instead.
class KeptMessage {
 public:
  KeptMessage() = default;
  KeptMessage(StreamPins* pins, uint64_t offset) : pins_(pins), pinned_(offset) { pins_->add(offset); }
  KeptMessage(KeptMessage&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        buffer_(std::move(other.buffer_)),
        pins_(std::exchange(other.pins_, nullptr)),
        pinned_(other.pinned_) {}
  KeptMessage& operator=(KeptMessage&& other) noexcept;
  ~KeptMessage() { release(); }

 private:
  friend class MessageBytes;
  KeptMessage(MessageBytes* owner, InputBuffer buffer) : owner_(owner), buffer_(std::move(buffer)) {}
  void release();

  MessageBytes* owner_ = nullptr;
  InputBuffer buffer_;
  StreamPins* pins_ = nullptr;
  uint64_t pinned_ = 0;
};

class MessageBytes {
 public:
  // Spares are kept up to `spare_limit` bytes; a buffer given back beyond that returns to the system.
  explicit MessageBytes(uint64_t spare_limit) : spare_limit_(spare_limit) {}
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;

  // The reading buffer, at least `len` bytes, for a read of an input of `input_size` bytes.
  uint8_t* reading_buffer(uint64_t len, uint64_t input_size);
  // The reading buffer, kept with the bytes the last read put there; the next read goes into the largest
  // spare.
  KeptMessage keep();
  // The capacity of the buffers kept and not yet dropped.
  uint64_t kept_bytes() const { return kept_bytes_; }

 private:
  friend class KeptMessage;
  void give_back(InputBuffer buffer);

  uint64_t spare_limit_;
  // Uninitialised: every byte handed out is read first, so zero-filling would only touch the pages twice.
  InputBuffer reading_;
  std::vector<InputBuffer> spares_;
  uint64_t spare_bytes_ = 0;
  uint64_t kept_bytes_ = 0;
};

}  // namespace brastel
