// A GRIB input: a file read by position into the reading buffer of a MessageBytes, so that a file is never
// held whole, or a stream (a pipe), read whole when it is opened and handed to the MessageBytes, which
// owns every message's bytes and keeps or lets go of them (message_bytes.h).
//
// A scan asks for a message's first octets (its envelope head, which holds its length), then for the whole
// message. Each read of a file therefore reads a few octets past what it was asked for, and the last octets
// it read stay held here: the next message's head is then in hand before it is asked for, and the read of a
// message goes on from the octets of it already held. Every octet of a message is read from the file once,
// in one read per message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "apps/brastel/message_bytes.h"
#include "common/io.h"
#include "common/result.h"
#include "grib/byte_source.h"
#include "grib/grib_error.h"

namespace brastel {

struct GribInput;

class InputFile final : public grib::ByteSource {
 public:
  // Opens the file and takes its length; its reads go into a MessageBytes of its own.
  static common::Result<InputFile, grib::GribError> open(const std::string& path);

  uint64_t size() const override { return size_; }
  // The `len` bytes at `offset` (offset + len <= size()), valid until the next call. A file that has shrunk
  // since it was opened fails with an I/O error.
  common::Result<std::span<const uint8_t>, grib::GribError> read(uint64_t offset, uint64_t len) override;

  // Where the reads go: its keep() holds the bytes the last read returned past the next read.
  MessageBytes& bytes() { return *bytes_; }
  // The reads the file was given so far (a stream's reads, from memory, are none).
  uint64_t file_reads() const { return file_reads_; }

 private:
  friend common::Result<GribInput, std::string> open_grib_input(const std::string& path, MessageBytes& bytes);
  InputFile() = default;

  // Octets read past the end of each read: a GRIB2 envelope head, the longest head a scan asks for.
  static constexpr uint64_t kReadAhead = 16;
  // The last octets read that stay held: a head read with what follows it, or the end of a message read
  // with the next message's head.
  static constexpr size_t kHeld = 2 * kReadAhead;

  // The read-ahead's octets at [held_at_, held_at_ + held_len_) from the last read of the file.
  void hold_last(const uint8_t* read, uint64_t offset, uint64_t len);

  std::unique_ptr<MessageBytes> own_bytes_;  // for a file opened on its own; before the stream it holds
  MessageBytes* bytes_ = nullptr;
  common::Fd fd_;  // of a file; closed for a stream, once read whole
  StreamHold stream_;
  uint64_t size_ = 0;
  std::array<uint8_t, kHeld> held_{};
  uint64_t held_at_ = 0;
  size_t held_len_ = 0;
  uint64_t file_reads_ = 0;
};

// A GRIB input opened once: the file, read by position (a stream read whole), and the edition its first
// envelope declares.
struct GribInput {
  InputFile file;
  uint8_t edition = 0;
};

// Opens `path`, to be read into `bytes`, and reads the first eight bytes of its envelope (held for the
// first message's read) from the descriptor, or from the bytes of a stream, which is read whole: "cannot
// open {}: {}", "cannot read the GRIB envelope of {}: {}" (the system's text, or "failed to fill whole
// buffer" for fewer than eight bytes) and "{} does not begin with a GRIB envelope", the path shown with
// invalid UTF-8 replaced.
common::Result<GribInput, std::string> open_grib_input(const std::string& path, MessageBytes& bytes);

}  // namespace brastel
