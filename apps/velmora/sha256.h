// The statics key of a file: "sha256:" and the SHA-256 digest of its bytes in lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

inline constexpr std::string_view kStaticsKeyPrefix = "sha256:";

// Reads the file in 1 MiB blocks. Errors are the system's message "{} (os error {})" (no path), or the
// NUL-byte message for a path that cannot be handed to the system.
common::Result<std::string, std::string> sha256_file(std::string_view path);

// The same of a file already open for reading (read from its current offset to its end).
common::Result<std::string, std::string> sha256_of_descriptor(int fd);

// The key of bytes already in memory, so that what is checked is exactly what is used. A digest that
// fails is the error "SHA-256 digest failed", never a key.
common::Result<std::string, std::string> sha256_key_of(const void* data, size_t size);

}  // namespace velmora
