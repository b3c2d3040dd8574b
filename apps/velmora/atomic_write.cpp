#include "apps/velmora/atomic_write.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "apps/velmora/paths.h"
#include "common/io.h"
#include "common/os_error.h"
#include "common/temporary_files.h"

namespace velmora {

DirectoryLock DirectoryLock::acquire(std::string_view dir, Mode mode) {
  DirectoryLock lock;
  auto checked = os_path(dir.empty() ? std::string_view(".") : dir);
  if (!checked.ok()) return lock;
  common::Fd fd;
  if (common::open_fd(checked->c_str(), O_RDONLY | O_DIRECTORY, fd) != 0) return lock;
  const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) lock.fd_ = std::move(fd);
  return lock;
}

DirectoryLock DirectoryLock::of_parent(std::string_view path, Mode mode) {
  const auto parent = parent_path(path);
  if (!parent) return DirectoryLock();
  return acquire(*parent, mode);
}

bool DirectoryLock::covers(std::string_view dir) const {
  if (!held()) return false;
  auto checked = os_path(dir.empty() ? std::string_view(".") : dir);
  struct stat named, locked;
  return checked.ok() && ::stat(checked->c_str(), &named) == 0 && ::fstat(fd_.get(), &locked) == 0 &&
         named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

namespace {

// The temporary file beside `path`, after its directories are made.
common::Result<std::string, std::string> prepare_temporary(std::string_view path) {
  RETURN_IF_ERROR(create_parent_dirs(path));
  // Our own paths always end in a file name; a directory-like path has nowhere to put the temporary file.
  auto tmp = with_name_suffix(path, ".tmp");
  if (!tmp) return common::err(common::os_error_text(EISDIR));
  return std::move(*tmp);
}

// Writes the bytes to a fresh file at `tmp`; on failure the file is removed.
common::Result<void, std::string> write_temporary(const std::string& tmp, const void* data, size_t size) {
  const auto fail = [&tmp](std::string text) -> common::Result<void, std::string> {
    ::unlink(tmp.c_str());
    return common::err(std::move(text));
  };
  // A link planted at the temporary path is removed, not written through: publishing must never
  // truncate a file it does not own. A temporary file left by a killed run goes the same way.
  common::Fd fd;
  if (const int e = common::create_new_file(tmp.c_str(), 0666, fd)) return fail(common::io_error_text(e));
  if (const int e = common::write_all(fd.get(), data, size)) return fail(common::io_error_text(e));
  // A failed close can mean the data never reached the file (NFS, quotas); publishing it would be a lie.
  if (const int e = fd.close()) return fail(common::io_error_text(e));
  return {};
}

bool is_directory_entry(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

common::Result<void, std::string> write_file_atomic_locked(std::string_view path, const void* data, size_t size) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  ASSIGN_OR_RETURN(const std::string tmp, prepare_temporary(path));
  // Registered before it exists and until after the rename or the removal, so a terminating signal at any
  // step leaves no temporary file; the directory's lock makes the name this run's own meanwhile.
  const common::TemporaryPath registered(tmp);
  RETURN_IF_ERROR(write_temporary(tmp, data, size));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return common::err(common::os_error_text(e));
  }
  return {};
}

StagedFiles::~StagedFiles() { remove_temporaries(); }

void StagedFiles::remove_temporaries() {
  for (const Staged& s : staged_) ::unlink(s.temporary.c_str());
  staged_.clear();
}

common::Result<std::string, std::string> StagedFiles::stage(std::string_view path, const void* data, size_t size) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  ASSIGN_OR_RETURN(std::string tmp, prepare_temporary(path));
  // One lock per directory: a second descriptor of a directory this set already locks would wait for
  // the first.
  const std::string dir = parent_path(target.text()).value_or(std::string());
  bool held = false;
  for (const DirectoryLock& l : locks_) held = held || l.covers(dir);
  if (!held) locks_.push_back(DirectoryLock::acquire(dir, DirectoryLock::Mode::kExclusive));
  common::TemporaryPath registered(tmp);
  RETURN_IF_ERROR(write_temporary(tmp, data, size));
  staged_.push_back(Staged{tmp, target.text(), std::move(registered)});
  return tmp;
}

common::Result<void, std::string> StagedFiles::commit() {
  // rename() cannot replace a directory; found now, it fails the set before anything is published.
  for (const Staged& s : staged_) {
    if (is_directory_entry(s.target.c_str())) {
      remove_temporaries();
      return common::err(common::os_error_text(EISDIR));
    }
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (::rename(staged_[i].temporary.c_str(), staged_[i].target.c_str()) != 0) {
      const int e = errno;
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
      remove_temporaries();
      return common::err(common::os_error_text(e));
    }
    staged_[i].registered.release();
  }
  staged_.clear();
  return {};
}

common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  RETURN_IF_ERROR(create_parent_dirs(path));
  const DirectoryLock lock = DirectoryLock::of_parent(target.text(), DirectoryLock::Mode::kExclusive);
  return write_file_atomic_locked(path, data, size);
}

}  // namespace velmora
