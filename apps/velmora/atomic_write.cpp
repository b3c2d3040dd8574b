#include "apps/velmora/atomic_write.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/velmora/paths.h"
#include "common/io.h"
#include "common/os_error.h"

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

common::Result<void, std::string> write_file_atomic_locked(std::string_view path, const void* data, size_t size) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  RETURN_IF_ERROR(create_parent_dirs(path));
  // Our own paths always end in a file name; a directory-like path has nowhere to put the temporary file.
  const auto tmp_text = with_name_suffix(path, ".tmp");
  if (!tmp_text) return common::err(common::os_error_text(EISDIR));
  const std::string& tmp = *tmp_text;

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
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(common::os_error_text(errno));
  return {};
}

common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size) {
  ASSIGN_OR_RETURN(OsPath target, os_path(path));
  RETURN_IF_ERROR(create_parent_dirs(path));
  const DirectoryLock lock = DirectoryLock::of_parent(target.text(), DirectoryLock::Mode::kExclusive);
  return write_file_atomic_locked(path, data, size);
}

}  // namespace velmora
