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
#include "fuzz/scratch.h"

namespace {

namespace fs = std::filesystem;

// Larger inputs only slow the fuzzer down; the decoders' own harnesses cover large messages.
constexpr size_t kMaxInput = 64 * 1024;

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
  const fs::path grib = fuzz_scratch::dir("brastel_run_fuzz") / "input.grib";
  const fs::path out = fuzz_scratch::dir("brastel_run_fuzz") / "FILE:2024-01-01_00";
  if (!fuzz_scratch::write_bytes(grib, data, size)) return 0;
  static const std::string vtable = (fs::path(__FILE__).parent_path() / "corpus/vtable_fuzz/rules.vtable").string();
  const auto& source = brastel::KNOWN_MAP_SOURCES[size % brastel::KNOWN_MAP_SOURCES.size()];
  std::vector<std::string> args = {"--vtable", vtable, "--date", "2024-01-01_00:00:00", "--map-source",
                                   std::string(source.label), "--out", out.string(), "--pmin", "5000",
                                   grib.string()};
  (void)brastel::run(args);
  return 0;
}
