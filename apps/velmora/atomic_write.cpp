#include "apps/velmora/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apps/velmora/paths.h"
#include "common/os_error.h"

namespace velmora {

std::string path_join(std::string_view base, std::string_view name) {
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> path_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name->substr(dot + 1));
}

common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size) {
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
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(common::os_error_text(errno));

  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(common::os_error_text(e));
    }
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A failed close can mean the data never reached the file (NFS, quotas); publishing it would be a lie.
  if (::close(fd) != 0) return fail(common::os_error_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(common::os_error_text(errno));
  return {};
}

}  // namespace velmora
