// Decodes every field of each GRIB2 file given, the way brastel does (one message at a time into a reused
// buffer, each field unpacked into one reused value buffer), and prints one line per file: fields, values,
// a checksum of the values and the seconds spent; the split between reading + parsing and unpacking goes
// to stderr. The checksum lets run.sh see that both decoders read the same numbers.
#include <chrono>
#include <cstdio>
#include <vector>

#include "apps/brastel/grib2_input.h"
#include "bench/grib2_decode/lane_sum.h"
#include "grib/grib2.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grib2_decode_ours FILE.grib2...\n");
    return 2;
  }
  grib::Grib2Unpacker unpacker;
  std::vector<double> values;
  std::vector<grib::Grib2FieldView> fields;
  using Clock = std::chrono::steady_clock;
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (int a = 1; a < argc; ++a) {
    const auto start = Clock::now();
    Clock::duration parsing{}, unpacking{};
    auto input = brastel::Grib2Input::open(argv[a]);
    if (!input.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[a], input.error().debug().c_str());
      return 1;
    }
    size_t count = 0, total = 0;
    bench::LaneSum checksum;
    for (;;) {
      const auto t0 = Clock::now();
      auto more = input->next(fields);
      const auto t1 = Clock::now();
      parsing += t1 - t0;
      if (!more.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[a], more.error().debug().c_str());
        return 1;
      }
      if (!*more) break;
      for (const grib::Grib2FieldView& f : fields) {
        auto done = unpacker.unpack(f, values);
        if (!done.ok()) {
          std::fprintf(stderr, "%s: %s\n", argv[a], done.error().debug().c_str());
          return 1;
        }
        ++count;
        total += values.size();
        checksum.add(values);
      }
      unpacking += Clock::now() - t1;
    }
    const double sum = checksum.total();
    const auto end = Clock::now();
    // The phases go to stderr so that stdout stays comparable line for line with the peer's.
    std::fprintf(stderr, "%s read+parse=%.3f unpack+sum=%.3f\n", argv[a], secs(parsing), secs(unpacking));
    std::printf("%s fields=%zu values=%zu sum=%.6e seconds=%.3f\n", argv[a], count, total, sum, secs(end - start));
  }
  return 0;
}
