// Atomic file replacement, used for every file velmora publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/paths.h"
#include "common/result.h"

namespace velmora {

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
