// Atomic file replacement, used for every file velmora publishes, and the path texts around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

// base joined with name as texts: an absolute name replaces the base, an empty base gives the name, and
// no separator is doubled.
std::string path_join(std::string_view base, std::string_view name);

// The text after the last dot of the file name; nothing when the name has no dot or its only dot leads
// (".f64" has no extension).
std::optional<std::string> path_extension(std::string_view path);

// After success the file at path holds exactly the bytes; the content goes to "<path>.tmp" first and is
// renamed over the target, so a reader never sees a partial file. On failure the target keeps its earlier
// content and the temporary file is removed.
common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size);

inline common::Result<void, std::string> write_file_atomic(std::string_view path, std::string_view text) {
  return write_file_atomic(path, text.data(), text.size());
}
inline common::Result<void, std::string> write_file_atomic(std::string_view path, const std::vector<uint8_t>& bytes) {
  return write_file_atomic(path, bytes.data(), bytes.size());
}

}  // namespace velmora
