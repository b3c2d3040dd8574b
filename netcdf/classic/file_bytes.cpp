#include "netcdf/classic/file_bytes.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace netcdf::classic {

common::Result<std::shared_ptr<const FileBytes>, NcError> FileBytes::map(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return common::err(NcError::Io("memory map length overflows i64"));
  }
  if (size > std::numeric_limits<size_t>::max()) {
    return common::err(NcError::Io("memory map length overflows usize"));
  }
  std::shared_ptr<FileBytes> fb(new FileBytes());
  if (size == 0) return std::shared_ptr<const FileBytes>(std::move(fb));  // mmap refuses empty ranges
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return common::err(NcError::io_from_errno(errno));
  fb->data_ = static_cast<const uint8_t*>(p);
  fb->size_ = size;
  fb->mapped_ = true;
  return std::shared_ptr<const FileBytes>(std::move(fb));
}

std::shared_ptr<const FileBytes> FileBytes::owned(std::vector<uint8_t> bytes) {
  std::shared_ptr<FileBytes> fb(new FileBytes());
  fb->owned_ = std::move(bytes);
  fb->data_ = fb->owned_.data();
  fb->size_ = fb->owned_.size();
  return fb;
}

FileBytes::~FileBytes() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
}

}  // namespace netcdf::classic
