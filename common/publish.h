// Publishing files by rename, the one way every program replaces a file: each file is written to a
// temporary beside its target and renamed over it once whole, so a reader sees the earlier file or the new
// one, never a part. Files that belong together (a frame and its state) are one set, renamed together with
// SIGTERM, SIGINT and SIGHUP held: a signal that arrives while the set is renamed is acted on after the last
// rename, so it ends the run with the whole set published, never with some of its files new and the rest old.
// A signal before the renames removes every temporary (temporary_files.h) and publishes nothing.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/io.h"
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

  PublishSet() = default;
  PublishSet(PublishSet&& other) noexcept : files_(std::exchange(other.files_, {})) {}
  PublishSet& operator=(PublishSet&&) = delete;
  PublishSet(const PublishSet&) = delete;
  PublishSet& operator=(const PublishSet&) = delete;
  // The temporaries of a set never committed are removed.
  ~PublishSet() { abandon(); }

  // Creates `temporary` for writing into `fd`, exclusively and never through a link, with permission bits
  // `mode` before the file-creation mask, to be renamed over `target` by commit(). The name is registered
  // for removal by a terminating signal before the file exists. Returns 0, or the errno of the failure, after
  // which nothing of this file is left and the set is as it was.
  int create(std::string temporary, std::string target, mode_t mode, Leftover leftover, Fd& fd) {
    File file{std::move(temporary), std::move(target), {}};
    file.registered = TemporaryPath(file.temporary);
    const int e = leftover == Leftover::kReplace
                      ? create_new_file(file.temporary.c_str(), mode, fd)
                      : open_fd(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fd, mode);
    // A failed exclusive creation made nothing, and what it found at the name is not ours to remove.
    if (e != 0) return e;
    files_.push_back(std::move(file));
    return 0;
  }

  size_t size() const { return files_.size(); }
  const std::string& temporary(size_t i) const { return files_[i].temporary; }
  const std::string& target(size_t i) const { return files_[i].target; }

  // Removes the temporary created last (its writing failed); the others stay in the set.
  void remove_last() {
    if (files_.empty()) return;
    (void)::unlink(files_.back().temporary.c_str());
    files_.pop_back();
  }

  // Renames every temporary over its target, in the order they were created, with the terminating signals
  // held. A failed rename removes the temporaries not yet renamed (the files renamed before it stay
  // published) and returns its errno; 0 when all are published. The set is empty afterwards either way.
  int commit() {
    sigset_t held = detail::termination_signal_set(), before;
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    int failed = 0;
    size_t renamed = 0;
    for (; renamed < files_.size(); ++renamed) {
      File& f = files_[renamed];
      if (::rename(f.temporary.c_str(), f.target.c_str()) != 0) {
        failed = errno;
        break;
      }
      f.registered.release();
    }
    files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(renamed));
    abandon();
    // A signal held meanwhile is delivered here: its handler removes the run's other temporaries and ends it.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return failed;
  }

  // Removes every temporary not yet renamed; the set is empty afterwards.
  void abandon() {
    for (const File& f : files_) (void)::unlink(f.temporary.c_str());
    // Each name is let go of by the handler only once the file is gone.
    files_.clear();
  }

 private:
  struct File {
    std::string temporary;
    std::string target;
    TemporaryPath registered;  // from before the file exists until it is renamed or removed
  };
  std::vector<File> files_;
};

}  // namespace common
