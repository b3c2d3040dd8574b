// Reads every numeric variable of a classic tape as f64 through the access layer and prints the best
// wall time of several passes, the value count and a checksum that the peer program must match.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/variable.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TAPE [passes]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e300;
  double sum = 0;
  unsigned long long count = 0;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    auto file = netcdf::NetcdfFile::open(argv[1]);
    if (!file.ok()) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    const netcdf::ClassicFile* classic = netcdf::detail::classic_file_of(*file);
    if (classic == nullptr) {
      std::fprintf(stderr, "not a classic file\n");
      return 1;
    }
    sum = 0;
    count = 0;
    for (const auto& v : classic->root.variables) {
      if (!v.dtype.is_numeric()) continue;
      auto handle = file->variable(v.name);
      if (!handle) {
        std::fprintf(stderr, "no handle for %s\n", v.name.c_str());
        return 1;
      }
      auto values = handle->read_f64();
      if (!values.ok()) {
        std::fprintf(stderr, "read of %s failed\n", v.name.c_str());
        return 1;
      }
      // One value per page keeps the read from being optimised away without adding a full pass.
      const double* d = values->data();
      for (size_t i = 0; i < values->size(); i += 512) sum += d[i];
      count += values->size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.6f %llu %.17g\n", best, count, sum);
  return 0;
}
