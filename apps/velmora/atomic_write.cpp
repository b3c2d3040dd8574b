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
#include "common/publish.h"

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
common::Result<std::string, std::string> prepare_temporary(std::string_view path, std::string_view directory) {
  RETURN_IF_ERROR(create_parent_dirs(path, directory));
  // Our own paths always end in a file name; a directory-like path has nowhere to put the temporary file.
  auto tmp = with_name_suffix(path, ".tmp");
  if (!tmp) return common::err(common::os_error_text(EISDIR));
  return std::move(*tmp);
}

// Writes the bytes to a fresh temporary file of `files` at `tmp`, to be renamed over `target`; on failure
// the file is removed.
common::Result<void, std::string> write_temporary(common::PublishSet& files, std::string tmp, std::string target,
                                                  const void* data, size_t size) {
  // A link planted at the temporary path is removed, not written through: publishing must never
  // truncate a file it does not own. A temporary file left by a killed run goes the same way.
  common::Fd fd;
  if (files.create(tmp, std::move(target), 0666, common::PublishSet::Leftover::kReplace, fd) != 0) {
    return common::err(files.failure_text());
  }
  int e = common::write_all(fd.get(), data, size);
  // A failed close can mean the data never reached the file (NFS, quotas); publishing it would be a lie.
  if (e == 0) e = fd.close();
  if (e != 0) {
    files.remove_last();
    return common::err("cannot write the temporary file " + tmp + ": " + common::io_error_text(e));
  }
  return {};
}

// Publishes the set; a target that is not a regular file (a directory, a FIFO, a device) fails it before
// the first rename.
common::Result<void, std::string> commit_files(common::PublishSet& files) {
  if (files.commit() != 0) return common::err(files.failure_text());
  return {};
}

}  // namespace

common::Result<std::string, std::string> StagedFiles::stage(std::string_view path, const void* data, size_t size,
                                                            std::string_view directory) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  ASSIGN_OR_RETURN(std::string tmp, prepare_temporary(path, directory));
  // One lock per directory: a second descriptor of a directory this set already locks would wait for
  // the first.
  const std::string dir = parent_path(target.text()).value_or(std::string());
  bool held = false;
  for (const DirectoryLock& l : locks_) held = held || l.covers(dir);
  if (!held) locks_.push_back(DirectoryLock::acquire(dir, DirectoryLock::Mode::kExclusive));
  RETURN_IF_ERROR(write_temporary(files_, tmp, target.text(), data, size));
  return tmp;
}

common::Result<void, std::string> StagedFiles::commit() { return commit_files(files_); }

common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size) {
  StagedFiles files;
  RETURN_IF_ERROR(files.stage(path, data, size));
  return files.commit();
}

}  // namespace velmora
