// Decodes every message of each GRIB1 file given, the way brastel does (one message at a time into a
// reused buffer, each message unpacked into one reused value buffer), and prints one line per file: the
// messages, values, a checksum of the values and the seconds spent, as grib2_decode_ours does for GRIB2;
// the split between reading + parsing and unpacking goes to stderr.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "apps/brastel/grib1_input.h"
#include "bench/grib2_decode/lane_sum.h"
#include "grib/grib1.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grib1_decode_ours FILE.grib1...\n");
    return 2;
  }
  std::vector<double> values;
  grib::Grib1MessageView message;
  const grib::Grib1WarningSink warn = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  using Clock = std::chrono::steady_clock;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (int a = 1; a < argc; ++a) {
    const auto start = Clock::now();
    Clock::duration parsing{}, unpacking{};
    auto input = brastel::Grib1Input::open(argv[a]);
    if (!input.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[a], input.error().debug().c_str());
      return 1;
    }
    size_t count = 0, total = 0;
    bench::LaneSum checksum;
    for (;;) {
      const auto t0 = Clock::now();
      auto more = (*input)->next(message, warn);
      const auto t1 = Clock::now();
      parsing += t1 - t0;
      if (!more.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[a], more.error().debug().c_str());
        return 1;
      }
      if (!*more) break;
      auto done = grib::unpack_grib1(message, values);
      if (!done.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[a], done.error().debug().c_str());
        return 1;
      }
      ++count;
      total += values.size();
      checksum.add(values);
      unpacking += Clock::now() - t1;
    }
    const double sum = checksum.total();
    const auto end = Clock::now();
    std::fprintf(stderr, "%s read+parse=%.3f unpack+sum=%.3f\n", argv[a], secs(parsing), secs(unpacking));
    std::printf("%s fields=%zu values=%zu sum=%.6e seconds=%.3f\n", argv[a], count, total, sum, secs(end - start));
  }
  return 0;
}
