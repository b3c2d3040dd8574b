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

#include "tests/support/generated_fixtures.h"

namespace grib2_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using tovra_test::exists;

// The ecCodes fixtures directory in the build tree, generated on first use.
inline std::string ecc_fixture_dir() {
  return tovra_test::generated_fixture_dir("grib2_ecc_fixtures", "grib2_ecc_fixtures.py", {"grib2_ecc_fixtures.py"});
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
