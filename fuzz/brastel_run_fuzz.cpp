// fuzz-target-libs: brastel_lib
// The whole brastel run on a mutated GRIB file: options, the Vtable of the rule tests, the input parsed as
// GRIB1 or GRIB2 by its edition byte, field matching, unpacking, the grid check, the map source's rules, the
// intermediate file and the report. The map source follows from the input's length, so every rule set
// meets every kind of input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "apps/brastel/map_source.h"
#include "apps/brastel/run.h"
#include "fuzz/grib_cost.h"

namespace {

namespace fs = std::filesystem;

// Larger inputs only slow the fuzzer down; the decoders' own harnesses cover large messages.
constexpr size_t kMaxInput = 64 * 1024;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    // In memory where the system offers it: the input and the intermediate file are rewritten per input,
    // and on a disk file system truncating and closing them waits for the blocks to be written out.
    const fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("brastel_run_fuzz." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The report goes to standard output on every successful run; the fuzzer's own output is on stderr.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  // Most mutated inputs draw a warning line or two on standard error, unbuffered: two writes each. The
  // fuzzer flushes the stream whenever it prints, and sanitizer reports bypass it, so buffering it loses
  // nothing and saves the writes.
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput || fuzz_grib::costly_file(std::span<const uint8_t>(data, size))) return 0;
  const fs::path grib = work_dir() / "input.grib";
  const fs::path out = work_dir() / "FILE:2024-01-01_00";
  if (!write_bytes(grib, data, size)) return 0;
  static const std::string vtable = (fs::path(__FILE__).parent_path() / "corpus/vtable_fuzz/rules.vtable").string();
  const auto& source = brastel::KNOWN_MAP_SOURCES[size % brastel::KNOWN_MAP_SOURCES.size()];
  std::vector<std::string> args = {"--vtable", vtable, "--date", "2024-01-01_00:00:00", "--map-source",
                                   std::string(source.label), "--out", out.string(), "--pmin", "5000",
                                   grib.string()};
  (void)brastel::run(args);
  return 0;
}
