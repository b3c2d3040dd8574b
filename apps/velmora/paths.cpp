/*
 * Splits and joins request paths as plain text, and makes directories. The text functions never
 * touch the file system, so "." and ".." inside a path are not resolved. They agree on what a last
 * component is because they build on strip_trailing_slashes and file_name. create_dir_all climbs
 * with parent_path until a directory exists or can be made, then works back down.
 */
#include "apps/velmora/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/io.h"
#include "common/os_error.h"

namespace velmora {

namespace {

// Stops at one character, so "/" and "//" both come out as "/" and the root is not lost.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Why mkdir failed at `d`: what stands there, when that is the reason, else the system's message.
std::string why_not_made(const std::string& d, int e) {
  if (e != EEXIST) return common::os_error_text(e);
  struct stat st;
  // mkdir reports EEXIST for a link itself, while stat follows it and fails when the target is
  // absent.
  if (::stat(d.c_str(), &st) != 0) return "a symbolic link to nothing stands there";
  return fmt::format("{} stands there", S_ISREG(st.st_mode) ? "a regular file" : common::file_kind_text(st.st_mode));
}

}  // namespace

common::Result<OsPath, std::string> os_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return common::err(std::string(kNulInPathMessage));
  return OsPath(std::string(path));
}

// The result is a view into `path` and must not outlive the text behind it. "a/b/" gives "b".
std::optional<std::string_view> file_name(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> parent_path(std::string_view path) {
  if (!file_name(path)) return std::nullopt;
  std::string_view p = strip_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // "a//b" is cut to "a/", and the loop drops the slash left over. When nothing remains, the path
  // hung directly from the root.
  std::string_view parent = p.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::optional<std::string> with_name_suffix(std::string_view path, std::string_view suffix) {
  if (!file_name(path)) return std::nullopt;
  // Trailing slashes go first, so that "a/b/" with ".tmp" gives "a/b.tmp" and not a name inside b.
  std::string out(strip_trailing_slashes(path));
  out += suffix;
  return out;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  auto name = file_name(path);
  if (!name) return std::string(path);
  std::string_view p = strip_trailing_slashes(path);
  // The name is the tail of `p`, so what precedes it keeps its slash: "a/b.npz" leaves "a/".
  std::string_view dir = p.substr(0, p.size() - name->size());
  // A leading dot starts a hidden name, not an extension.
  const size_t dot = name->rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
  std::string out(dir);
  out += stem;
  out += '.';
  out += ext;
  return out;
}

common::Result<void, std::string> create_dir_all(std::string_view dir, std::string_view what) {
  ASSIGN_OR_RETURN(OsPath target, os_path(dir));
  const auto failed = [&](const std::string& d, int e) {
    std::string line = d == target.text() ? fmt::format("cannot make the {} {}", what, d)
                                          : fmt::format("cannot make the directory {} on the way to the {} {}", d,
                                                        what, target.text());
    return common::err(line + ": " + why_not_made(d, e));
  };
  if (target.text().empty()) return {};
  // Walk up to the nearest directory that is there or can be made, then make the missing ones on the way
  // down, each once. A directory that still cannot be made is an answer, not a reason to walk up again:
  // mkdir says ENOENT under a parent that exists in /proc, or in a working directory that was removed.
  std::vector<std::string> missing;
  std::string d = target.text();
  for (;;) {
    // Trying mkdir before looking means that a directory made by another process in the meantime
    // still counts as success.
    if (::mkdir(d.c_str(), 0777) == 0) break;
    // Saved at once, because the stat in is_directory can overwrite errno.
    const int e = errno;
    if (is_directory(d.c_str())) break;
    auto parent = parent_path(d);
    // Only ENOENT is worth climbing for. An empty parent means the working directory, above which
    // there is nothing to make, and the size limit bounds the climb.
    if (e != ENOENT || !parent || parent->empty() || *parent == d || missing.size() >= 4096) return failed(d, e);
    missing.push_back(std::move(d));
    d = std::move(*parent);
  }
  // For "a/b/c" with none of it there, the climb made "a" and left "a/b/c", "a/b" in the list;
  // taking from the back makes each parent before its child.
  while (!missing.empty()) {
    const std::string& m = missing.back();
    if (::mkdir(m.c_str(), 0777) != 0) {
      const int e = errno;
      if (!is_directory(m.c_str())) return failed(m, e);
    }
    missing.pop_back();
  }
  return {};
}

common::Result<void, std::string> create_parent_dirs(std::string_view path, std::string_view what) {
  ASSIGN_OR_RETURN(OsPath checked, os_path(path));
  auto parent = parent_path(checked.text());
  // A bare name lies in the working directory, so there is nothing to make.
  if (!parent || parent->empty()) return {};
  return create_dir_all(*parent, what);
}

std::string path_join(std::string_view base, std::string_view name) {
  // An empty name is not special: "a" joined with "" gives "a/".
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
  // A name ending in a dot, such as "a.", has an empty extension, which differs from having none.
  return std::string(name->substr(dot + 1));
}

}  // namespace velmora
