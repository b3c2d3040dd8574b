// FileBytes: the bytes of a classic file, copied in by positioned reads on demand. Normally the open file
// itself (a private descriptor and the size it had when opened); tests and tools may hand in bytes they
// own instead. Nothing is mapped: a file that shrinks while it is read must give an error, not a SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/io.h"
#include "common/result.h"
#include "netcdf/base/error.h"

namespace netcdf::classic {

class FileBytes {
 public:
  // Reads from the file behind `fd`, `size` bytes long when opened. A duplicate of the descriptor is kept,
  // so `fd` may be closed afterwards.
  static common::Result<std::shared_ptr<const FileBytes>, NcError> open(int fd, uint64_t size);
  static std::shared_ptr<const FileBytes> owned(std::vector<uint8_t> bytes);

  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  uint64_t size() const { return size_; }
  // Copies the `len` bytes at `offset`. A range past size() is the caller's fault and refused as invalid
  // data; fewer bytes than the file had when opened is an I/O error naming the shortfall.
  common::Result<void, NcError> read_at(uint64_t offset, uint8_t* out, size_t len) const;

 private:
  FileBytes() = default;
  uint64_t size_ = 0;
  common::Fd fd_;
  std::vector<uint8_t> owned_;
};

}  // namespace netcdf::classic
