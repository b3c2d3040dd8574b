// Where the file harnesses put each input: a directory of this process, in memory where the system offers
// it (the input is rewritten per run, and a disk file costs more than most parses).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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

// Runs `one` once on the smallest file of the last corpus directory named on the command line (the seeds, as
// scripts/fuzz passes them), from LLVMFuzzerInitialize: a fresh process pays for its first reads (every heap
// size class mapped and faulted in, the worker pool started, the tables of the libraries built), and on a
// loaded machine that one-time cost alone took a first input of a few milliseconds past the time limit.
template <typename Run>
void warm_up(int argc, char** argv, Run&& one) {
  namespace fs = std::filesystem;
  fs::path seeds;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (argv[i][0] != '-' && fs::is_directory(argv[i], ec)) seeds = argv[i];
  }
  if (seeds.empty()) return;
  fs::path best;
  uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(seeds, ec)) {
    const uintmax_t n = e.is_regular_file(ec) ? e.file_size(ec) : 0;
    if (n > 0 && (best.empty() || n < best_size)) {
      best = e.path();
      best_size = n;
    }
  }
  if (best.empty()) return;
  std::FILE* f = std::fopen(best.c_str(), "rb");
  if (!f) return;
  std::string bytes(static_cast<size_t>(best_size), '\0');
  const bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (ok) one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline bool write_bytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_scratch
