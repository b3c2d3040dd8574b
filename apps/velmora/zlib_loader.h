// zlib compression through the shared library named by TOVRA_VIZAR_ZLIB (default "libz.so.1"), loaded on
// the first call that names it. The library is never linked, so the globe bytes always come from the library
// the operator names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora {

inline constexpr const char* kZlibEnvironment = "TOVRA_VIZAR_ZLIB";
inline constexpr const char* kZlibDefaultName = "libz.so.1";

// The library name taken from the environment: the variable's value when set and valid UTF-8 (even empty).
std::string zlib_library_name();

// The library's handle, opened with RTLD_LAZY on the first call that names it and kept for the life of the
// process; null when it cannot be loaded (tried again on the next call).
void* zlib_library_handle(const std::string& library);

// A function of the library, the loader's error state cleared first; null when missing.
void* zlib_symbol(void* handle, const char* name);

// compress2 at level 9 of the library named.
common::Result<std::vector<uint8_t>, std::string> zlib_compress_with(const std::string& library,
                                                                     const std::vector<uint8_t>& bytes);

common::Result<std::vector<uint8_t>, std::string> zlib_compress(const std::vector<uint8_t>& bytes);

}  // namespace velmora
