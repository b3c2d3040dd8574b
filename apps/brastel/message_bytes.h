// The bytes of a run's GRIB messages, in one owner, which alone decides when they go.
//
// Where they are: a message of a file is read by position into the reading buffer, which serves message
// after message and input after input. A stream (a pipe), which cannot be read by position, is read whole
// when it is opened and handed over here (hold_stream); its reads are views into it (stream_read).
//
// Who keeps them: the decode window (decode_window.h), through keep(), for a message whose fields are still
// being decoded once the next message is read; the KeptMessage rides in the window's entry of the message's
// last field. Nothing else keeps a message's bytes: every other view of them lasts until the next read.
//
// Who lets them go: this class, and nothing else. A dropped KeptMessage (its field filed, or the window
// discarding after a failure) hands its buffer back here, where it becomes a spare for later reads, up to
// the spare limit, or returns to the system; a kept message of a stream only unpins its offset. A stream's
// bytes before both its latest read and the earliest message still kept return to the system at its next
// read, and the rest when its StreamHold (held by its InputFile) is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/huge_pages.h"
#include "common/result.h"
#include "common/stream_bytes.h"
#include "grib/grib_error.h"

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

// The bytes of one message, kept past the next read for the fields of it still under way: a file's buffer,
// or the offset of a stream's message among the stream's pins. Dropping it hands them back to the
// MessageBytes it came from.
class KeptMessage {
 public:
  KeptMessage() = default;
  KeptMessage(KeptMessage&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        buffer_(std::move(other.buffer_)),
        pinned_(std::exchange(other.pinned_, std::nullopt)) {}
  KeptMessage& operator=(KeptMessage&& other) noexcept;
  ~KeptMessage() { release(); }

 private:
  friend class MessageBytes;
  KeptMessage(MessageBytes* owner, InputBuffer buffer) : owner_(owner), buffer_(std::move(buffer)) {}
  KeptMessage(MessageBytes* owner, uint64_t pinned) : owner_(owner), pinned_(pinned) {}
  void release();

  MessageBytes* owner_ = nullptr;
  InputBuffer buffer_;              // of a file's message
  std::optional<uint64_t> pinned_;  // of a stream's message: its offset
};

// A stream's bytes held by a MessageBytes for as long as this lives; dropping it lets them go. Kept
// messages of the stream must be dropped first: their fields view the bytes.
class StreamHold {
 public:
  StreamHold() = default;
  StreamHold(StreamHold&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), stream_(other.stream_) {}
  StreamHold& operator=(StreamHold&& other) noexcept;
  ~StreamHold();

 private:
  friend class MessageBytes;
  StreamHold(MessageBytes* owner, uint64_t stream) : owner_(owner), stream_(stream) {}
  MessageBytes* owner_ = nullptr;
  uint64_t stream_ = 0;  // which stream of its owner: a later one is not this hold's to drop
};

class MessageBytes {
 public:
  // Spares are kept up to `spare_limit` bytes; a buffer given back beyond that returns to the system.
  explicit MessageBytes(uint64_t spare_limit) : spare_limit_(spare_limit) {}
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;

  // The reading buffer, at least `len` bytes, for a read by position of an input of `input_size` bytes.
  uint8_t* reading_buffer(uint64_t len, uint64_t input_size);

  // Takes the bytes of a stream read whole, for as long as the StreamHold lives, in place of any stream
  // held before (which is let go of, with its messages kept).
  StreamHold hold_stream(common::StreamBytes whole);
  // The `len` bytes of the held stream at `offset` (offset + len <= its size), valid until the next read.
  // A stream is read forward: the bytes before this read and before every message still kept are let go
  // of, and a read before what was let go is an I/O error.
  common::Result<std::span<const uint8_t>, grib::GribError> stream_read(uint64_t offset, uint64_t len);

  // The bytes the last read returned (the reading buffer, or the stream from that read's offset on), kept
  // until the KeptMessage is dropped; the next read by position goes into the largest spare.
  KeptMessage keep();
  // The capacity of the buffers kept and not yet dropped.
  uint64_t kept_bytes() const { return kept_bytes_; }

 private:
  friend class KeptMessage;
  friend class StreamHold;
  void give_back(InputBuffer buffer);
  void unpin(uint64_t offset);
  void drop_stream(uint64_t stream);

  uint64_t spare_limit_;
  // Uninitialised: every byte handed out is read first, so zero-filling would only touch the pages twice.
  InputBuffer reading_;
  std::vector<InputBuffer> spares_;
  uint64_t spare_bytes_ = 0;
  uint64_t kept_bytes_ = 0;

  common::StreamBytes stream_;     // the stream being read, if any
  uint64_t streams_held_ = 0;      // the number of the stream held, counted from 1
  std::multiset<uint64_t> pins_;   // the offsets of its messages kept
  bool last_read_stream_ = false;  // whether the last read was of the stream
  uint64_t last_stream_read_ = 0;  // that read's offset
};

}  // namespace brastel
