// FileBytes: the bytes of a classic file, read in place. Normally a read-only shared memory mapping of
// the whole file; tests and tools may hand in bytes they own instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcdf/error.h"

namespace netcdf::classic {

class FileBytes {
 public:
  // Maps the whole file behind `fd` read-only. The descriptor may be closed afterwards.
  static common::Result<std::shared_ptr<const FileBytes>, NcError> map(int fd, uint64_t size);
  static std::shared_ptr<const FileBytes> owned(std::vector<uint8_t> bytes);

  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // Copies `len` bytes at `offset` with pread, false when that is not possible (owned bytes, a short or
  // failed read). Large sequential reads are cheaper this way than through the mapping: no page faults
  // or page-table entries for the file's pages.
  bool read_at(uint64_t offset, uint8_t* out, size_t len) const;

 private:
  FileBytes() = default;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool mapped_ = false;
  int fd_ = -1;  // a private duplicate of the mapped file's descriptor, for read_at
  std::vector<uint8_t> owned_;
};

}  // namespace netcdf::classic
