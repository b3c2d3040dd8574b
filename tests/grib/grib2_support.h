// Shared helpers of the GRIB2 tests: reading files, running the ecCodes fixture generator once per build
// tree, and reading ecCodes' own decode of a fixture.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/result.h"
#include "grib/byte_source.h"
#include "grib/grib2.h"
#include "grib/grib2/parser.h"
#include "grib/grib_error.h"
#include "grib/value_sink.h"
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

// The fields of a whole GRIB2 file as the converter reads them, one envelope at a time through
// next_grib2_message. The views point into `bytes`.
inline common::Result<std::vector<grib::Grib2FieldView>, grib::GribError> parse_views(std::span<const uint8_t> bytes) {
  std::vector<grib::Grib2FieldView> fields;
  grib::WholeBytes input(bytes);
  uint64_t position = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const bool more, grib::next_grib2_message(input, position, fields));
    if (!more) return fields;
  }
}

// What one way of unpacking a field gave: its values, or its failure in debug form.
struct Unpacked {
  std::optional<std::vector<double>> values;
  std::string failure;
};

inline Unpacked unpacked(common::Result<std::vector<double>, grib::GribError> r) {
  if (!r.ok()) return {std::nullopt, r.error().debug()};
  return {std::move(*r), {}};
}

// The field unpacked whole into a reused buffer, as the converter does.
inline Unpacked unpack_view(grib::Grib2Unpacker& unpacker, const grib::Grib2FieldView& field) {
  std::vector<double> out;
  auto r = unpacker.unpack(field, out);
  if (!r.ok()) return {std::nullopt, r.error().debug()};
  return {std::move(out), {}};
}

// The field unpacked a block at a time, or nothing when the block path leaves it to the whole-field one.
inline std::optional<Unpacked> unpack_view_blocks(grib::Grib2Unpacker& unpacker, const grib::Grib2FieldView& field) {
  struct Collect final : grib::ValueSink {
    std::vector<double> values;
    void take(const double* v, size_t n) override { values.insert(values.end(), v, v + n); }
  } sink;
  auto r = unpacker.unpack_blocks(field, sink);
  if (!r.ok()) return Unpacked{std::nullopt, r.error().debug()};
  if (!*r) return std::nullopt;
  return Unpacked{std::move(sink.values), {}};
}

// Equal failures, or values equal bit for bit (NaN included).
inline bool same_unpacked(const Unpacked& a, const Unpacked& b) {
  if (a.values.has_value() != b.values.has_value()) return false;
  if (!a.values) return a.failure == b.failure;
  return std::equal(a.values->begin(), a.values->end(), b.values->begin(), b.values->end(),
                    [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); });
}

// Difference of two longitudes on the circle, in degrees.
inline double lon_diff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

}  // namespace grib2_test
