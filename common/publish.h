// Publishing files by rename, the one way every program replaces a file: each file is written to a
// temporary beside its target and renamed over it once whole, so a reader sees the earlier file or the new
// one, never a part. Files that belong together (a frame and its state) are one set, published all or none:
//  - A publish replaces only a regular file (or a symbolic link, which the rename replaces, never what it
//    names). A FIFO, a device, a socket or a directory at a target refuses the set before anything of it is
//    renamed: renaming over a device node would take the machine's device away.
//  - Each temporary is flushed to disk (fdatasync, or fsync where its metadata matters) before its rename,
//    and every target's directory after the set's renames, so a name is never on disk before its file.
//  - Before the first rename, the earlier file of every target but the last is kept aside under a backup
//    name beside it (a hard link, created exclusively). A rename that fails puts the earlier files back (or
//    removes the new ones where there was none), so either the whole earlier set stands or the whole new one.
//  - The renames run with SIGTERM, SIGINT and SIGHUP held: a signal that arrives meanwhile is acted on after
//    the last rename and the backups' removal, so it ends the run with the whole set published. A signal
//    before the renames removes every temporary (temporary_files.h) and publishes nothing.
// Failures are an errno (or kTargetRefused) and a line in failure_text() that names the step and the path.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/io.h"
#include "common/os_error.h"
#include "common/temporary_files.h"

namespace common {

class PublishSet {
 public:
  // What may stand at a temporary's name when it is created.
  enum class Leftover {
    // Removed first (a link itself, never what it names): a name that is this run's own while it holds its
    // directory, so what stands there is a dead run's.
    kReplace,
    // The creation fails with EEXIST: a name another live run could be using.
    kRefuse,
  };

  // How a temporary is flushed before its rename: its data (and the size that finds it), or all its
  // metadata too (permission bits set after the creation).
  enum class Flush { kData, kAll };

  // The result of create() or commit() for a target that exists and is not a regular file or a link.
  static constexpr int kTargetRefused = -100;

  PublishSet() = default;
  PublishSet(PublishSet&& other) noexcept
      : files_(std::exchange(other.files_, {})), failure_(std::exchange(other.failure_, {})) {}
  PublishSet& operator=(PublishSet&&) = delete;
  PublishSet(const PublishSet&) = delete;
  PublishSet& operator=(const PublishSet&) = delete;
  // The temporaries of a set never committed are removed.
  ~PublishSet() { abandon(); }

  // Creates `temporary` for writing into `fd`, exclusively and never through a link, with permission bits
  // `mode` before the file-creation mask, to be renamed over `target` by commit(). The name is registered
  // for removal by a terminating signal before the file exists. A target that is neither a regular file
  // nor a link is refused first (kTargetRefused). Returns 0, or the errno of the failure, after which
  // nothing of this file is left and the set is as it was; failure_text() words it.
  int create(std::string temporary, std::string target, mode_t mode, Leftover leftover, Fd& fd,
             Flush flush = Flush::kData) {
    if (const int e = refuse_target(target)) return e;
    File file;
    file.temporary = std::move(temporary);
    file.target = std::move(target);
    file.flush = flush;
    file.leftover = leftover;
    file.registered = TemporaryPath(file.temporary);
    const int e = leftover == Leftover::kReplace
                      ? create_new_file(file.temporary.c_str(), mode, fd)
                      : open_fd(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fd, mode);
    // A failed exclusive creation made nothing, and what it found at the name is not ours to remove.
    if (e != 0) return fail(e, "cannot create the temporary file " + file.temporary);
    // The set's own descriptor, for the flush before the rename: the caller closes its own when written.
    const int own = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      const int d = errno;
      fd.reset();
      (void)::unlink(file.temporary.c_str());
      return fail(d, "cannot create the temporary file " + file.temporary);
    }
    file.own = Fd(own);
    files_.push_back(std::move(file));
    return 0;
  }

  size_t size() const { return files_.size(); }
  const std::string& temporary(size_t i) const { return files_[i].temporary; }
  const std::string& target(size_t i) const { return files_[i].target; }
  // The line of the last failure: the step, the path and the system's text.
  const std::string& failure_text() const { return failure_; }

  // Removes the temporary created last (its writing failed); the others stay in the set.
  void remove_last() {
    if (files_.empty()) return;
    (void)::unlink(files_.back().temporary.c_str());
    files_.pop_back();
  }

  // Flushes every temporary, then renames each over its target in the order they were created, with the
  // terminating signals held, and flushes the targets' directories. A failure before the first rename
  // (a flush, a refused target, a backup that cannot be made) publishes nothing; a failed rename puts back
  // the files renamed before it. Every temporary not published is removed, and the errno returned (the
  // flush of a directory after the renames is the one failure that leaves the new set standing); 0 when all
  // are published. The set is empty afterwards either way.
  int commit() {
    for (File& f : files_) {
      const int rc = f.flush == Flush::kAll ? ::fsync(f.own.get()) : ::fdatasync(f.own.get());
      if (rc != 0 && !unsupported(errno)) {
        const int e = errno;
        fail(e, "cannot flush the temporary file " + f.temporary + " to disk");
        abandon();
        return e;
      }
      f.own.reset();
    }
    sigset_t held = detail::termination_signal_set(), before;
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    const int e = publish_held();
    abandon();
    // A signal held meanwhile is delivered here: its handler removes the run's other temporaries and ends it.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return e;
  }

  // Removes every temporary not yet renamed; the set is empty afterwards.
  void abandon() {
    for (File& f : files_) {
      f.own.reset();
      (void)::unlink(f.temporary.c_str());
    }
    // Each name is let go of by the handler only once the file is gone.
    files_.clear();
  }

 private:
  struct File {
    std::string temporary;
    std::string target;
    Flush flush = Flush::kData;
    Leftover leftover = Leftover::kRefuse;  // what may stand at its temporary's name, and at its backup's
    Fd own;                    // until the flush
    TemporaryPath registered;  // from before the file exists until it is renamed or removed
    std::string backup;        // the earlier file's other name while the set is renamed; empty for none
    TemporaryPath backup_registered;
  };

  // File systems that keep nothing to flush (or cannot say) answer so; their files are as safe as they get.
  static bool unsupported(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS; }

  int fail(int e, const std::string& step) {
    failure_ = step + ": " + io_error_text(e);
    return e;
  }

  // kTargetRefused with its line when `target` exists and is neither a regular file nor a link.
  int refuse_target(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
    failure_ = target + " is " + (S_ISDIR(st.st_mode) ? "a directory" : file_kind_text(st.st_mode)) +
               ", not a regular file; a published file replaces only a regular file";
    return kTargetRefused;
  }

  // The directory part of `path`, for opening: "." for a name in the current directory.
  static std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
  }

  // Keeps the earlier file of `f`'s target aside, when there is one: a hard link beside it, registered for
  // the handler before it exists. Its name is the target's with ".old" where the temporary's name is the
  // run's own (kReplace: the run holds the directory), so that what a killed run left there is replaced as
  // its temporaries are; elsewhere a name no other run uses (this process's id and a counter). Where
  // the file system makes no hard links (vfat, some network shares), a copy of it under that name instead,
  // so the target stays in place while the set is renamed there too.
  int keep_aside(File& f) {
    struct stat st {};
    if (::lstat(f.target.c_str(), &st) != 0) return 0;  // nothing there: the earlier state is no file
    static std::atomic<unsigned> counter{0};
    const bool own_name = f.leftover == Leftover::kReplace;
    for (int attempt = 0;; ++attempt) {
      std::string name = own_name ? f.target + ".old"
                                  : f.target + "." + std::to_string(static_cast<long>(::getpid())) + "-" +
                                        std::to_string(counter++) + ".old";
      TemporaryPath registered(name);
      if (own_name && ::unlink(name.c_str()) != 0 && errno != ENOENT) {
        return fail(errno, "cannot keep the earlier " + f.target + " aside as " + name);
      }
      int e = ::link(f.target.c_str(), name.c_str()) == 0 ? 0 : errno;
      if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK) e = copy_aside(f.target, st, name);
      if (e == 0) {
        f.backup = std::move(name);
        f.backup_registered = std::move(registered);
        return 0;
      }
      if (e != EEXIST || own_name || attempt == 99) {
        return fail(e, "cannot keep the earlier " + f.target + " aside as " + name);
      }
    }
  }

  // The earlier file copied to `name`, created exclusively: its bytes and permission bits, or, for a
  // symbolic link, the link itself. Returns 0 or the errno; a copy cut short is removed.
  static int copy_aside(const std::string& target, const struct stat& st, const std::string& name) {
    if (S_ISLNK(st.st_mode)) {
      std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      const ssize_t n = ::readlink(target.c_str(), to.data(), to.size());
      if (n < 0) return errno;
      to.resize(static_cast<size_t>(n));
      return ::symlink(to.c_str(), name.c_str()) == 0 ? 0 : errno;
    }
    Fd from;
    if (const int e = open_fd(target.c_str(), O_RDONLY | O_NOFOLLOW, from)) return e;
    Fd to;
    if (const int e = open_fd(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, to, st.st_mode & 07777)) return e;
    std::vector<char> buffer(size_t{1} << 20);
    int e = 0;
    for (;;) {
      size_t got = 0;
      if ((e = read_some(from.get(), buffer.data(), buffer.size(), &got)) != 0 || got == 0) break;
      if ((e = write_all(to.get(), buffer.data(), got)) != 0) {
        if (e == kWroteNothing) e = EIO;
        break;
      }
    }
    if (e == 0 && ::fchmod(to.get(), st.st_mode & 07777) != 0) e = errno;
    if (e == 0 && ::fdatasync(to.get()) != 0 && !unsupported(errno)) e = errno;
    if (e != 0) (void)::unlink(name.c_str());
    return e;
  }

  void drop_backups(size_t from) {
    for (size_t i = from; i < files_.size(); ++i) {
      File& f = files_[i];
      if (f.backup.empty()) continue;
      (void)::unlink(f.backup.c_str());
      f.backup.clear();
      f.backup_registered.release();
    }
  }

  // The part of the commit with the signals held; the caller removes what is left of the set.
  int publish_held() {
    for (const File& f : files_) {
      if (const int e = refuse_target(f.target)) return e;
    }
    // The last rename never needs its earlier file back: when it fails, its target was not touched.
    for (size_t i = 0; i + 1 < files_.size(); ++i) {
      if (const int e = keep_aside(files_[i])) {
        drop_backups(0);
        return e;
      }
    }
    size_t renamed = 0;
    for (; renamed < files_.size(); ++renamed) {
      File& f = files_[renamed];
      if (::rename(f.temporary.c_str(), f.target.c_str()) != 0) {
        const int e = errno;
        std::string line = "cannot rename " + f.temporary + " over " + f.target;
        const std::string put_back = restore(renamed);
        fail(e, line);
        failure_ += put_back;
        drop_backups(renamed);
        files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(renamed));
        return e;
      }
      f.registered.release();
    }
    drop_backups(0);
    std::vector<std::string> dirs;
    for (const File& f : files_) {
      const std::string dir = directory_of(f.target);
      bool seen = false;
      for (const std::string& d : dirs) seen = seen || d == dir;
      if (!seen) dirs.push_back(dir);
    }
    files_.clear();
    for (const std::string& dir : dirs) {
      Fd fd;
      int e = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY, fd);
      if (e == 0 && ::fsync(fd.get()) != 0 && !unsupported(errno)) e = errno;
      if (e != 0) return fail(e, "cannot flush the directory " + dir + " to disk after publishing into it");
    }
    return 0;
  }

  // Puts back the earlier files of the first `renamed` targets, the last renamed first: the backup renamed
  // over the target, or the new file removed where there was none. Empty when all went back; otherwise the
  // words of what could not, to follow the rename's failure.
  std::string restore(size_t renamed) {
    std::string trouble;
    for (size_t i = renamed; i-- > 0;) {
      File& f = files_[i];
      if (f.backup.empty()) {
        if (::unlink(f.target.c_str()) != 0) {
          trouble += "; removing the new " + f.target + " failed: " + os_error_text(errno);
        }
        continue;
      }
      if (::rename(f.backup.c_str(), f.target.c_str()) != 0) {
        // The backup is the earlier file's one name now: it stays, and the line says where.
        trouble += "; putting back the earlier " + f.target + " failed: " + os_error_text(errno) +
                   "; it is kept as " + f.backup;
      }
      f.backup.clear();
      f.backup_registered.release();
    }
    return trouble;
  }

  std::vector<File> files_;
  std::string failure_;
};

}  // namespace common
