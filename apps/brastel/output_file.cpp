#include "apps/brastel/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/utf8.h"

namespace brastel {
namespace {

// Whether the file `st` describes is the one this process's standard output or error writes to: replacing
// it by a rename would send the bytes to a new file and leave the stream writing to the old one.
bool is_own_stream(const struct stat& st) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s {};
    if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
  }
  return false;
}

// The file the output's bytes replace, when they can be placed by a rename: the path itself for a regular
// file or for nothing yet; for a link to a regular file, the file it names (the link stays a link). Nothing
// for an output that is written in place.
std::optional<std::string> rename_target(const std::string& path) {
  // A path that names a directory cannot be a file's name; opening it reports why.
  if (path.empty() || path.back() == '/') return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there yet: the temporary file's creation reports any other trouble with the directory.
    // Any other failure (a component that is no directory, no search permission) is reported by the open.
    if (errno == ENOENT) return path;
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) return is_own_stream(st) ? std::nullopt : std::optional<std::string>(path);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  // A dangling link, or one to a device or a FIFO, is written through as before.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_own_stream(st)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The directory part of `path`, with its final slash; empty for a name in the current directory.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

common::Result<OutputFile, std::string> OutputFile::open(const std::string& path) {
  OutputFile out;
  const std::optional<std::string> target = rename_target(path);
  const auto cannot_write = [&](int e) {
    return common::err(fmt::format("cannot write {}: {}", common::utf8_lossy(path), common::os_error_text(e)));
  };
  if (!target) {
    if (const int e = common::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, out.fd_, 0666)) {
      return cannot_write(e);
    }
    return out;
  }
  // Replacing a file by a rename needs only the directory's permission; a file the user may not write stays
  // refused, as opening it would be.
  if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return cannot_write(errno);
  // A name of our own beside the output: the process id and a counter keep concurrent runs apart; an existing name is never reused (O_EXCL), and a link planted at the name
  // makes the creation fail instead of redirecting the bytes (O_NOFOLLOW).
  static std::atomic<unsigned> counter{0};
  const std::string dir = directory_of(*target);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = fmt::format("{}.brastel-{}-{}.tmp", dir, static_cast<long>(::getpid()), counter++);
    // Registered before it exists, so a terminating signal never leaves it; a name that turns out taken
    // can only be a leftover of a dead run of this process id, and is left alone.
    const int e =
        out.files_.create(std::move(temporary), *target, 0666, common::PublishSet::Leftover::kRefuse, out.fd_);
    if (e == 0) return out;
    if (e != EEXIST || attempt == 99) {
      return common::err(fmt::format("cannot write {}: {}", common::utf8_lossy(path),
                                     common::utf8_lossy(out.files_.failure_text())));
    }
  }
}

common::Result<void, std::string> OutputFile::publish() {
  if (files_.commit() != 0) return common::err(common::utf8_lossy(files_.failure_text()));
  return {};
}

}  // namespace brastel
