/*
 * Serves bounds-checked reads at any offset from either a duplicated file descriptor or a byte
 * vector held in memory, with the same range check for both.
 */
#include "netcdf/classic/file_bytes.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace netcdf::classic {

common::Result<std::shared_ptr<const FileBytes>, NcError> FileBytes::open(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return common::err(NcError::Io("file length overflows i64"));
  }
  std::shared_ptr<FileBytes> fb(new FileBytes());
  // The duplicate closes on exec. It shares the file position with `fd`, which is why reads pass
  // their own offset.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return common::err(NcError::io_from_errno(errno));
  fb->fd_ = common::Fd(dup);
  fb->size_ = size;
  return std::shared_ptr<const FileBytes>(std::move(fb));
}

std::shared_ptr<const FileBytes> FileBytes::owned(std::vector<uint8_t> bytes) {
  std::shared_ptr<FileBytes> fb(new FileBytes());
  fb->owned_ = std::move(bytes);
  fb->size_ = fb->owned_.size();
  return fb;
}

common::Result<void, NcError> FileBytes::read_at(uint64_t offset, uint8_t* out, size_t len) const {
  // Subtracting after the first test avoids the overflow that offset + len could have. With size
  // 100 and offset 90, a len of 20 exceeds the 10 left.
  if (offset > size_ || len > size_ - offset) {
    return common::err(NcError::InvalidData(
        fmt::format("read of {} bytes at offset {} extends beyond the file's {} bytes", len, offset, size_)));
  }
  if (!fd_.valid()) {
    // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
    if (len) std::memcpy(out, owned_.data() + offset, len);
    return {};
  }
  size_t got = 0;
  const int e = common::pread_opened_range(fd_.get(), out, len, offset, &got);
  if (e == common::kFileShrank) return common::err(NcError::Io(common::file_shrank_text(got, len, offset, size_)));
  if (e != 0) return common::err(NcError::io_from_errno(e));
  return {};
}

}  // namespace netcdf::classic
