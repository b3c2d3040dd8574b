// The netCDF-4 fixtures (tests/fixtures/nc4_fixtures.py: netCDF4-python, ncgen, h5py, h5repack), written
// once per build tree, and the renderings the tests compare with the producers' own readings.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/generated_fixtures.h"
#include "netcdf/base/types.h"

namespace nc4test {

namespace fs = std::filesystem;

// The function-local static is initialised on the first call only, so the fixtures are asked for
// once per process, and the returned reference stays valid for later callers.
inline const std::string& fixture_dir() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("nc4_fixtures", "nc4_fixtures.py", {"nc4_fixtures.py"});
  return dir;
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

// Binary mode keeps the bytes exactly as stored, which read_oracle needs for its offsets. A file
// that does not open gives an empty string rather than an error.
inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    // Empty lines are dropped, so blank lines in a dump never count as a difference.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The four kinds named here shrink to a bare word, so two different compound types compare equal
// in a rendering.
inline std::string type_token(const netcdf::NcType& t) {
  using K = netcdf::NcType::Kind;
  switch (t.kind()) {
    case K::Compound: return "Compound";
    case K::Opaque: return "Opaque";
    case K::Array: return "Array";
    case K::VLen: return "VLen";
    default: return std::string(netcdf::nc_type_kind_name(t.kind()));
  }
}

inline std::string attr_line(const netcdf::NcAttribute& a) {
  using netcdf::NcAttributeValue;
  std::string kind;
  std::vector<std::string> values;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          kind = "Char";
          values.push_back(quote(v));
        } else if constexpr (std::is_same_v<V, NcAttributeValue::Strings>) {
          kind = "Strings";
          for (const auto& s : v) values.push_back(quote(s));
        } else {
          using E = typename V::value_type;
          for (E x : v) {
            if constexpr (std::is_floating_point_v<E>) {
              // Seventeen significant digits tell any two different doubles apart. A float is
              // widened first, so 0.1f prints as 0.10000000149011612 while 1.5 stays 1.5.
              values.push_back(fmt::format("{:.17g}", static_cast<double>(x)));
            } else {
              values.push_back(fmt::format("{}", x));
            }
          }
        }
      },
      a.value.data);
  // Only the numeric alternatives leave kind empty. Their name comes from the variant's index cast
  // to Kind, so the order of those alternatives must match the enumerators. An empty numeric array
  // still gets its kind, as in "attr null_float Float".
  if (kind.empty()) kind = std::string(netcdf::nc_type_kind_name(static_cast<netcdf::NcType::Kind>(a.value.data.index())));
  std::string line = "attr " + a.name + " " + kind;
  for (const auto& v : values) line += " " + v;
  return line;
}

// The tree in the lines of nc4_fixtures.py's dump(): "<group path> dim|attr|var|group ...".
inline void render(const netcdf::NcGroup& g, const std::string& path, std::vector<std::string>& out) {
  for (const auto& d : g.dimensions) {
    out.push_back(fmt::format("{} dim {} {} {}", path, d.name, d.len, d.is_unlimited ? "U" : "-"));
  }
  for (const auto& a : g.attributes) out.push_back(path + " " + attr_line(a));
  for (const auto& v : g.variables) {
    std::string dims;
    for (const auto& d : v.dimensions) dims += (dims.empty() ? "" : ",") + d.name;
    out.push_back(path + " var " + v.name + " " + type_token(v.dtype) + " (" + dims + ")");
    for (const auto& a : v.attributes) {
      // Only a variable's _FillValue is left out; a group attribute of that name would still be
      // printed.
      if (a.name != "_FillValue") out.push_back(path + " var " + v.name + " " + attr_line(a));
    }
  }
  for (const auto& sub : g.groups) {
    out.push_back(path + " group " + sub.name);
    // The root is special so that its child becomes "/g1" and not "//g1"; the next level is then
    // "/g1/g2".
    render(sub, path == "/" ? "/" + sub.name : path + "/" + sub.name, out);
  }
}

// Dimension lines keep their order (definition order); every other line is compared as a set, since HDF5
// lists links and attributes in its own storage order.
inline std::vector<std::string> canonical(std::vector<std::string> lines) {
  // The partition must be stable, or the definition order within a group would be lost before the
  // sort below.
  std::stable_partition(lines.begin(), lines.end(),
                        [](const std::string& l) { return l.find(" dim ") != std::string::npos; });
  auto first_other = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find(" dim ") == std::string::npos; });
  // Groups are visited in different orders by the two sides: dimension lines go by group, in order.
  std::stable_sort(lines.begin(), first_other, [](const std::string& a, const std::string& b) {
    // The key is the group path alone: "/ dim x 3 -" sorts under "/" and "/g1 dim y 2 -" under
    // "/g1". Equal keys keep their order, so swapped dimensions in one group still show up.
    return a.substr(0, a.find(" dim ")) < b.substr(0, b.find(" dim "));
  });
  // Duplicates survive the sort, so a line rendered twice differs from one rendered once.
  std::sort(first_other, lines.end());
  return lines;
}

// The values netCDF4 read for one variable: rank, extents, little-endian f64 values.
struct Oracle {
  std::vector<uint64_t> shape;
  std::vector<double> values;
};

// The layout is a 4-byte rank, 8 bytes per extent, then the values. With rank 2 the values start
// at byte 20, with rank 0 at byte 4; memcpy copes with such unaligned offsets.
inline Oracle read_oracle(const std::string& file) {
  const std::string bytes = read_text(fixture(file));
  Oracle o;
  uint32_t rank = 0;
  std::memcpy(&rank, bytes.data(), 4);
  size_t p = 4;
  for (uint32_t i = 0; i < rank; ++i, p += 8) {
    uint64_t d;
    std::memcpy(&d, bytes.data() + p, 8);
    o.shape.push_back(d);
  }
  // The count comes from the bytes left, not from the product of the extents.
  o.values.resize((bytes.size() - p) / 8);
  std::memcpy(o.values.data(), bytes.data() + p, o.values.size() * 8);
  return o;
}

}  // namespace nc4test
