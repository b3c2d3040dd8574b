// The one descriptor layer every program goes through: an owning descriptor, opening with EINTR retried,
// positioned reads of a range, reading to end, writing everything, and a close whose failure is reported.
// Functions return 0 or the errno of the failure (or kWroteNothing), so each caller words its own message
// around io_error_text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/os_error.h"

namespace common {

// write_all's result when write(2) accepts 0 bytes of a non-empty buffer: no errno describes that.
inline constexpr int kWroteNothing = -1;

// The text of a result of these functions: the system's message "{} (os error {})", or for kWroteNothing
// "failed to write whole buffer".
inline std::string io_error_text(int e) {
  return e == kWroteNothing ? std::string("failed to write whole buffer") : os_error_text(e);
}

// Owns one open descriptor; the destructor closes it (ignoring the result: a caller that must know whether
// the close worked, because it wrote, calls close() itself).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Closes now and reports: 0, or the errno of a failed close (on Linux the descriptor is gone either way,
  // and a retry could close a descriptor another thread has just been given, so EINTR is not retried).
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried. On failure `out` stays invalid and the errno is returned.
inline int open_fd(const char* path, int flags, Fd& out, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out = Fd(fd);
  return 0;
}

// Creates `path` anew for writing. Whatever stands at the path is removed first (a symbolic link itself,
// never what it points to), then the file is created exclusively without following links: a link planted
// between the two steps makes the open fail instead of redirecting the bytes into another file.
inline int create_new_file(const char* path, mode_t mode, Fd& out) {
  if (::unlink(path) != 0 && errno != ENOENT) return errno;
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out, mode);
}

// What a file of this mode is, in the words of a refusal of a file that had to be a regular one.
inline const char* file_kind_text(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "a file of another kind";
}

// open_regular_file's result for a path that names neither a regular file nor a directory.
inline constexpr int kNotRegularFile = -2;

// Opens `path` read-only only when it names a regular file (links followed). Anything else is refused
// before it is opened for reading: opening a FIFO waits for a writer and reading it waits for data, so a
// program would never end; a device may act on being opened. The open itself cannot wait either: a FIFO
// put at the path after the check is opened without waiting and then refused. A directory gives EISDIR,
// the error reading one has always given; any other kind gives kNotRegularFile with the file's mode in
// `*mode`, for the caller to word what the file is (file_kind_text).
inline int open_regular_file(const char* path, Fd& out, mode_t* mode) {
  struct stat st;
  const auto refused = [&]() -> int {
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    *mode = st.st_mode;
    return kNotRegularFile;
  };
  if (::stat(path, &st) != 0) return errno;
  if (const int e = refused()) return e;
  Fd fd;
  if (const int e = open_fd(path, O_RDONLY | O_NONBLOCK, fd)) return e;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (const int e = refused()) return e;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  out = std::move(fd);
  return 0;
}

// Reads up to `len` bytes at `offset`, retrying interrupted and short reads until the range is read or the
// file ends; `*got` receives the bytes read (less than `len` only at end of file).
inline int pread_range(int fd, void* out, size_t len, uint64_t offset, size_t* got) {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) {
      *got = done;
      return EOVERFLOW;
    }
    const ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return 0;
}

// What pread_opened_range returns when the file ended before the range did: a range that lay inside the
// file when it was opened came back short, so the file was cut since, and must not pass as a shorter one.
inline constexpr int kFileShrank = -3;

// pread_range over a range the caller checked against the file's length at open: 0 when the whole range
// was read, the errno of a failed read, or kFileShrank. `*got` receives the bytes read.
inline int pread_opened_range(int fd, void* out, size_t len, uint64_t offset, size_t* got) {
  if (const int e = pread_range(fd, out, len, offset, got)) return e;
  return *got < len ? kFileShrank : 0;
}

// The text of kFileShrank as the HDF5 and NetCDF classic readers give it, which know the file's length at
// open: "the file shrank while it was read: {got} of {wanted} bytes at offset {offset}, but it had
// {size_at_open} bytes when opened".
inline std::string file_shrank_text(uint64_t got, uint64_t wanted, uint64_t offset, uint64_t size_at_open) {
  return "the file shrank while it was read: " + std::to_string(got) + " of " + std::to_string(wanted) +
         " bytes at offset " + std::to_string(offset) + ", but it had " + std::to_string(size_at_open) +
         " bytes when opened";
}

// The same as the GRIB inputs give it, which read inside a message they have measured: "the file shrank
// while it was read: {wanted} bytes wanted at offset {offset}, {got} there".
inline std::string file_shrank_text_in_message(uint64_t got, uint64_t wanted, uint64_t offset) {
  return "the file shrank while it was read: " + std::to_string(wanted) + " bytes wanted at offset " +
         std::to_string(offset) + ", " + std::to_string(got) + " there";
}

// One read(2) of up to `len` bytes, retried while interrupted; `*got` is 0 at end of file.
inline int read_some(int fd, void* out, size_t len, size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd, out, len);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Reads up to `len` bytes from the descriptor's current position (a pipe as well as a file), reading on
// after short reads until the range is read or the input ends; `*got` receives the bytes read.
inline int read_full(int fd, void* out, size_t len, size_t* got) {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    if (const int e = read_some(fd, p + done, len - done, &n)) {
      *got = done;
      return e;
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return 0;
}

// Writes all `len` bytes, retrying interrupted and short writes; a write that accepts nothing fails with
// kWroteNothing rather than spinning.
inline int write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWroteNothing;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Appends everything `fd` yields until end of file to `out` (a std::string or std::vector of bytes).
// More than `limit` bytes in `out` stops the read with EFBIG, so a runaway stream cannot exhaust memory.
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
    size_t n = 0;
    if (const int e = read_some(fd, buf, sizeof buf, &n)) return e;
    if (n == 0) return 0;
    if (n > limit - out.size()) return EFBIG;
    out.insert(out.end(), buf, buf + n);
  }
}

// Opens `path` read-only and reads it whole into `out`.
template <typename Bytes>
int read_file(const char* path, Bytes& out, size_t limit = SIZE_MAX) {
  Fd fd;
  if (const int e = open_fd(path, O_RDONLY, fd)) return e;
  return read_to_end(fd.get(), out, limit);
}

}  // namespace common
