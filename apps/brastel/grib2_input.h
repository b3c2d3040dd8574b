// A GRIB2 input read one envelope at a time: positioned reads into one buffer that is reused from message
// to message, so that a file is never held whole and a field's bytes are viewed where they were read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/huge_pages.h"
#include "common/io.h"
#include "common/result.h"
#include "grib/grib2/field.h"
#include "grib/grib_error.h"

namespace brastel {

// Returns a read buffer of `size` bytes to the allocator it came from.
struct ReleaseBuffer {
  size_t size = 0;
  void operator()(uint8_t* p) const { common::HugePageAllocator<uint8_t>().deallocate(p, size); }
};

class Grib2Input {
 public:
  // Opens the file and takes its length. A file that is not a regular file (a pipe) is read whole first.
  static common::Result<Grib2Input, grib::GribError> open(const std::string& path);

  // The fields of the next message, which view this reader's buffer until the next call; false after the
  // last message. The envelope and section texts are those of a whole-file parse, offsets counted from the
  // start of the file. A file that has shrunk since it was opened fails with an I/O error.
  common::Result<bool, grib::GribError> next(std::vector<grib::Grib2FieldView>& fields);

 private:
  Grib2Input() = default;
  // The `len` bytes at `offset` into the buffer, or an I/O error.
  common::Result<std::span<const uint8_t>, grib::GribError> read(uint64_t offset, uint64_t len);

  common::Fd fd_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::vector<uint8_t> whole_;  // the whole input, for a file that cannot be read by position
  // Uninitialised: every byte handed out is read first, so zero-filling would only touch the pages twice.
  std::unique_ptr<uint8_t[], ReleaseBuffer> buffer_;
  uint64_t capacity_ = 0;
};

}  // namespace brastel
