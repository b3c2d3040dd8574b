// Reading a descriptor or a file whole into memory, the one way every program here does it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace common {

// Appends everything `fd` yields until end of file to `out` (a std::string or std::vector of bytes).
// Interrupted reads are retried. More than `limit` bytes in `out` stops the read with EFBIG, so a runaway
// stream cannot exhaust memory. Returns 0, or the errno of the failure.
template <typename Bytes>
int read_to_end(int fd, Bytes& out, size_t limit = SIZE_MAX) {
  struct stat st {};
  // A regular file's size is what the kernel holds, not a claim read from the input: reserve it once.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= limit) {
    out.reserve(out.size() + static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > limit - out.size()) return EFBIG;
    out.insert(out.end(), buf, buf + n);
  }
}

// Opens `path` read-only and reads it whole into `out`. Returns 0, or the errno of the failure.
template <typename Bytes>
int read_file(const char* path, Bytes& out, size_t limit = SIZE_MAX) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = read_to_end(fd, out, limit);
  ::close(fd);
  return e;
}

}  // namespace common
