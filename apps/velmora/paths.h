// Paths taken from a request, on their way to the system calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

// A request path checked for the system: the C interfaces would silently act on the part before an
// embedded NUL byte, so such a path is refused instead.
class OsPath {
 public:
  const char* c_str() const { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  friend common::Result<OsPath, std::string> os_path(std::string_view path);
  explicit OsPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The one conversion every request path goes through; fails with `kNulInPathMessage`.
common::Result<OsPath, std::string> os_path(std::string_view path);

// The last component of `path` (trailing slashes ignored), or nothing when the path ends without a file
// name: empty, the root, "." or "..".
std::optional<std::string_view> file_name(std::string_view path);

// Everything before the last component, without trailing slashes: "a/b/c" gives "a/b", "c" gives "",
// "/c" gives "/". Nothing when the path has no last component to strip.
std::optional<std::string> parent_path(std::string_view path);

// `path` with its last component followed by `suffix`, in the same directory ("a/b.npz" + ".tmp" gives
// "a/b.npz.tmp"). Nothing when the path has no file name.
std::optional<std::string> with_name_suffix(std::string_view path, std::string_view suffix);

// `path` with the extension of its last component replaced by `ext`: the part after the last dot goes,
// a name without a dot (or whose only dot leads it) gains one. A path without a file name is returned
// unchanged.
std::string with_extension(std::string_view path, std::string_view ext);

// base joined with name as texts: an absolute name replaces the base, an empty base gives the name, and
// no separator is doubled.
std::string path_join(std::string_view base, std::string_view name);

// The text after the last dot of the file name; nothing when the name has no dot or its only dot leads
// (".f64" has no extension).
std::optional<std::string> path_extension(std::string_view path);

// Creates `dir` and its missing ancestors with permission bits 0777 before the file-creation mask;
// existing directories are fine and the empty path needs nothing. An error names the directory as `what`
// ("output directory") and says why: "cannot make the output directory out: a regular file stands there",
// or with the system's message; a missing ancestor that cannot be made is named on the way
// ("cannot make the directory a on the way to the output directory a/b: ...").
common::Result<void, std::string> create_dir_all(std::string_view dir, std::string_view what = "directory");

// Creates the parent directory of `path` as `create_dir_all` does.
common::Result<void, std::string> create_parent_dirs(std::string_view path, std::string_view what = "directory");

}  // namespace velmora
