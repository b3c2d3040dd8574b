// A GRIB input file read by position into the reading buffer of a MessageBytes, so that a file is never
// held whole; a file that is not a regular file (a pipe) is read whole when it is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/brastel/message_bytes.h"
#include "common/io.h"
#include "common/result.h"
#include "common/stream_bytes.h"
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

  // The bytes the last read returned, kept valid past the next read for as long as the KeptMessage is. A
  // stream's reads must move forward: its bytes before its latest read, and before every message still
  // kept, are let go as it is read.
  KeptMessage keep();

 private:
  friend common::Result<GribInput, std::string> open_grib_input(const std::string& path, MessageBytes& bytes);
  InputFile() = default;

  common::Fd fd_;
  uint64_t size_ = 0;
  common::StreamBytes whole_;  // the whole input, for a file that cannot be read by position
  std::unique_ptr<StreamPins> pins_;  // of a stream: the offsets of its messages kept
  uint64_t last_read_ = 0;            // of a stream: the offset of its latest read
  std::unique_ptr<MessageBytes> own_bytes_;  // for a file opened on its own
  MessageBytes* bytes_ = nullptr;
};

// A GRIB input opened once: the file, read by position (a stream read whole), and the edition its first
// envelope declares.
struct GribInput {
  InputFile file;
  uint8_t edition = 0;
};

// Opens `path`, to be read into `bytes`, and reads the first eight bytes of its envelope from the
// descriptor (or from the bytes of a stream, which is read whole): "cannot open {}: {}", "cannot read the GRIB envelope of {}: {}" (the
// system's text, or "failed to fill whole buffer" for fewer than eight bytes) and "{} does not begin with
// a GRIB envelope", the path shown with invalid UTF-8 replaced.
common::Result<GribInput, std::string> open_grib_input(const std::string& path, MessageBytes& bytes);

}  // namespace brastel
