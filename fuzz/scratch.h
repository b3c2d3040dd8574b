// Where the file harnesses put each input: a directory of this process, in memory where the system offers
// it (the input is rewritten per run, and a disk file costs more than most parses).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz_scratch {

// Made on first use and named after the harness and the process, so that parallel jobs never share it.
inline const std::filesystem::path& dir(const char* harness) {
  static const std::filesystem::path d = [harness] {
    namespace fs = std::filesystem;
    const fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = base / (std::string(harness) + "." + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

inline bool write_bytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_scratch
