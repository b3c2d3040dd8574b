// Decodes every field of each GRIB2 file given, the way brastel does (parse the whole file, then unpack
// each field), and prints one line per file: fields, values, a checksum of the values and the seconds
// spent in read + parse + unpack. The checksum lets run.sh see that both decoders read the same numbers.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "grib/grib2/parser.h"

namespace {

bool read_whole(const char* path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(in.tellg());
  in.seekg(0);
  out.resize(size);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grib2_decode_ours FILE.grib2...\n");
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> bytes;
    if (!read_whole(argv[a], bytes)) {
      std::fprintf(stderr, "%s: cannot read\n", argv[a]);
      return 1;
    }
    auto fields = grib::parse_grib2_fields(bytes);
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
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s fields=%zu values=%zu sum=%.6e seconds=%.3f\n", argv[a], fields->size(), values, sum, seconds);
  }
  return 0;
}
