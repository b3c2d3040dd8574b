// Decodes every field of each GRIB2 file given, the way brastel does (parse the whole file, then unpack
// each field), and prints one line per file: fields, values, a checksum of the values and the seconds
// spent in read + parse + unpack (each phase
// on stderr). The checksum lets run.sh see that both decoders read the same numbers.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/io.h"
#include "grib/grib2/parser.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grib2_decode_ours FILE.grib2...\n");
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> bytes;
    if (common::read_file(argv[a], bytes) != 0) {
      std::fprintf(stderr, "%s: cannot read\n", argv[a]);
      return 1;
    }
    const auto read_done = std::chrono::steady_clock::now();
    auto fields = grib::parse_grib2_fields(bytes);
    const auto parse_done = std::chrono::steady_clock::now();
    if (!fields.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[a], fields.error().debug().c_str());
      return 1;
    }
    size_t values = 0;
    double sum = 0;
    for (const grib::Grib2Field& f : *fields) {
      auto v = f.unpack();
      if (!v.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[a], v.error().debug().c_str());
        return 1;
      }
      values += v->size();
      for (double x : *v) {
        if (!std::isnan(x)) sum += x;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    const auto secs = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    // The phases go to stderr so that stdout stays comparable line for line with the peer's.
    std::fprintf(stderr, "%s read=%.3f parse=%.3f unpack=%.3f\n", argv[a], secs(start, read_done),
                 secs(read_done, parse_done), secs(parse_done, end));
    std::printf("%s fields=%zu values=%zu sum=%.6e seconds=%.3f\n", argv[a], fields->size(), values, sum,
                secs(start, end));
  }
  return 0;
}
