// A GRIB input file read by position into one buffer that is reused from read to read, so that a file is
// never held whole; a file that is not a regular file (a pipe) is read whole when it is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/huge_pages.h"
#include "common/io.h"
#include "common/result.h"
#include "grib/byte_source.h"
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

struct GribInput;

class InputFile final : public grib::ByteSource {
 public:
  // Opens the file and takes its length.
  static common::Result<InputFile, grib::GribError> open(const std::string& path);
  // An input already read whole (a stream, which cannot be opened a second time from its start).
  static InputFile from_bytes(std::vector<uint8_t> bytes);

  uint64_t size() const override { return size_; }
  // The `len` bytes at `offset` (offset + len <= size()), valid until the next call. A file that has shrunk
  // since it was opened fails with an I/O error.
  common::Result<std::span<const uint8_t>, grib::GribError> read(uint64_t offset, uint64_t len) override;

  // Hands over the buffer that the last read filled, so that the bytes it returned stay valid past the next
  // read, and reads on into `spare` (grown as reads need). A file read whole keeps its bytes while it is
  // open, so `spare` comes back unused.
  InputBuffer exchange_buffer(InputBuffer spare);

 private:
  friend common::Result<GribInput, std::string> open_grib_input(const std::string& path);
  InputFile() = default;

  common::Fd fd_;
  uint64_t size_ = 0;
  std::vector<uint8_t> whole_;  // the whole input, for a file that cannot be read by position
  // Uninitialised: every byte handed out is read first, so zero-filling would only touch the pages twice.
  InputBuffer buffer_;
};

// A GRIB input opened once: the file, read by position (a stream read whole), and the edition its first
// envelope declares.
struct GribInput {
  InputFile file;
  uint8_t edition = 0;
};

// Opens `path` and reads the first eight bytes of its envelope from the descriptor (or from the bytes of
// a stream, which is read whole): "cannot open {}: {}", "cannot read the GRIB envelope of {}: {}" (the
// system's text, or "failed to fill whole buffer" for fewer than eight bytes) and "{} does not begin with
// a GRIB envelope", the path shown with invalid UTF-8 replaced.
common::Result<GribInput, std::string> open_grib_input(const std::string& path);

}  // namespace brastel
