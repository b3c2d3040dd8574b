// Shared helpers of the GRIB2 tests: reading files, running the ecCodes fixture generator once per build
// tree, and reading ecCodes' own decode of a fixture.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace grib2_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The fixtures directory in the build tree, generated on first use. Test processes may run in parallel:
// each generates into its own temporary directory and renames it into place, so a reader sees either
// nothing or a complete set.
inline std::string ecc_fixture_dir() {
  const std::string dir = std::string(TOVRA_BINARY_DIR) + "/grib2_ecc_fixtures";
  if (exists(dir + "/manifest.txt")) return dir;
  const std::string tmp = dir + ".tmp." + std::to_string(::getpid());
  const std::string cmd = std::string(TOVRA_PYTHON) + " " + TOVRA_FIXTURE_DIR + "/grib2_ecc_fixtures.py " + tmp;
  if (std::system(cmd.c_str()) == 0) {
    if (std::rename(tmp.c_str(), dir.c_str()) != 0) {
      std::system(("rm -rf '" + tmp + "'").c_str());
    }
  }
  return dir;
}

struct EccPoint {
  double lat, lon, value;
};

// grib_get_data output: a header line, then "lat lon value" per point ("nan" for missing values). For
// grids without coordinates (spherical harmonics) the lines hold the value alone.
inline std::vector<EccPoint> read_ecc_points(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const bool values_only = line.find("Latitude") == std::string::npos;
  std::vector<EccPoint> out;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b, c;
    if (values_only) {
      ls >> a;
      if (a.empty()) continue;
      out.push_back({NAN, NAN, std::strtod(a.c_str(), nullptr)});
    } else {
      ls >> a >> b >> c;
      if (c.empty()) continue;
      out.push_back({std::strtod(a.c_str(), nullptr), std::strtod(b.c_str(), nullptr), std::strtod(c.c_str(), nullptr)});
    }
  }
  return out;
}

// Difference of two longitudes on the circle, in degrees.
inline double lon_diff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

}  // namespace grib2_test
