#include "netcdf/classic/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
  fb->fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // without it, reads simply go through the mapping
  return std::shared_ptr<const FileBytes>(std::move(fb));
}

std::shared_ptr<const FileBytes> FileBytes::owned(std::vector<uint8_t> bytes) {
  std::shared_ptr<FileBytes> fb(new FileBytes());
  fb->owned_ = std::move(bytes);
  fb->data_ = fb->owned_.data();
  fb->size_ = fb->owned_.size();
  return fb;
}

bool FileBytes::read_at(uint64_t offset, uint8_t* out, size_t len) const {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

FileBytes::~FileBytes() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace netcdf::classic
