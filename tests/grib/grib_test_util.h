// Shared support for the GRIB decoder tests: reading files, running the fixture producers once per
// build tree, and a small GRIB1 message builder for inputs that no encoder would write.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generated_fixtures.h"

namespace grib_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The output directory of a generator script under tests/fixtures, run once per build tree (and again
// when the script changes); an empty string when the script failed.
inline std::string generated_fixtures(const std::string& script) {
  return tovra_test::generated_fixture_dir("grib_fixtures/" + std::filesystem::path(script).stem().string(),
                                           script, {script});
}

inline void append_u16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void append_u24(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put_u24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}
// Sign-magnitude encodings of GRIB1: the top bit is the sign.
inline void append_sm16(std::vector<uint8_t>& b, int v) {
  append_u16(b, static_cast<uint32_t>(v < 0 ? (0x8000 | -v) : v));
}
inline void append_sm24(std::vector<uint8_t>& b, int v) {
  append_u24(b, static_cast<uint32_t>(v < 0 ? (0x800000 | -v) : v));
}

// A GRIB1 message assembled from section byte vectors; lengths inside the sections are what the caller
// wrote, so any of them can be made wrong on purpose. `build` writes the indicator's total length from
// the actual sizes unless `total_override` is set.
struct Grib1Builder {
  std::vector<uint8_t> pds;
  std::optional<std::vector<uint8_t>> gds;
  std::optional<std::vector<uint8_t>> bms;
  std::vector<uint8_t> bds;
  std::string end_marker = "7777";
  std::optional<uint32_t> total_override;
  uint8_t edition = 1;

  // A 28-octet PDS announcing the optional sections that are set.
  static std::vector<uint8_t> make_pds(bool has_gds, bool has_bms, int decimal_scale = 0, uint8_t parameter = 11,
                                       uint8_t level_type = 100, uint16_t level = 500) {
    std::vector<uint8_t> p;
    append_u24(p, 28);
    p.push_back(2);    // table version
    p.push_back(7);    // centre
    p.push_back(96);   // process
    p.push_back(255);  // grid id
    p.push_back(static_cast<uint8_t>((has_gds ? 0x80 : 0) | (has_bms ? 0x40 : 0)));
    p.push_back(parameter);
    p.push_back(level_type);
    append_u16(p, level);
    for (uint8_t v : {24, 5, 17, 6, 0, 1, 0, 0, 0}) p.push_back(v);  // date, time unit, P1, P2, range
    append_u16(p, 0);  // number in average
    p.push_back(0);    // number missing
    p.push_back(21);   // century
    p.push_back(0);    // subcentre
    append_sm16(p, decimal_scale);
    return p;
  }

  // A 32-octet lat/lon GDS; angles and increments in millidegrees (increment 65535 = missing).
  static std::vector<uint8_t> make_latlon_gds(uint16_t ni, uint16_t nj, int la1, int lo1, int la2, int lo2,
                                              uint16_t di, uint16_t dj, uint8_t scanning, uint8_t type = 0) {
    std::vector<uint8_t> g;
    append_u24(g, 32);
    g.push_back(0);
    g.push_back(255);
    g.push_back(type);
    append_u16(g, ni);
    append_u16(g, nj);
    append_sm24(g, la1);
    append_sm24(g, lo1);
    g.push_back(0x80);
    append_sm24(g, la2);
    append_sm24(g, lo2);
    append_u16(g, di);
    append_u16(g, dj);
    g.push_back(scanning);
    for (int k = 0; k < 4; ++k) g.push_back(0);
    return g;
  }

  // A BDS of simple packing: `packed` integers of `width` bits, MSB first, with `extra_bits` zero bits
  // after them of which `declared_unused` are declared in the flags. The reference value is given as its
  // four IBM octets.
  static std::vector<uint8_t> make_bds(const std::vector<uint64_t>& packed, unsigned width, int binary_scale,
                                       const uint8_t ibm[4], unsigned declared_unused = 0, uint8_t flag_bits = 0,
                                       unsigned extra_bits = 0) {
    std::vector<uint8_t> b;
    append_u24(b, 0);
    const uint64_t bits = packed.size() * width + extra_bits;
    const unsigned pad = static_cast<unsigned>((8 - bits % 8) % 8);
    b.push_back(static_cast<uint8_t>(flag_bits | (declared_unused & 0x0F)));
    append_sm16(b, binary_scale);
    for (int k = 0; k < 4; ++k) b.push_back(ibm[k]);
    b.push_back(static_cast<uint8_t>(width));
    std::vector<uint8_t> payload((bits + pad) / 8, 0);
    uint64_t pos = 0;
    for (uint64_t v : packed) {
      for (unsigned k = 0; k < width; ++k, ++pos) {
        if ((v >> (width - 1 - k)) & 1) payload[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
      }
    }
    b.insert(b.end(), payload.begin(), payload.end());
    put_u24(b, 0, static_cast<uint32_t>(b.size()));
    return b;
  }

  // A BMS with the given bits (one per grid point, true = present), padded to whole octets.
  static std::vector<uint8_t> make_bms(const std::vector<bool>& present, uint16_t table_reference = 0) {
    std::vector<uint8_t> b;
    append_u24(b, 0);
    const size_t octets = (present.size() + 7) / 8;
    b.push_back(static_cast<uint8_t>(octets * 8 - present.size()));
    append_u16(b, table_reference);
    std::vector<uint8_t> bits(octets, 0);
    for (size_t i = 0; i < present.size(); ++i) {
      if (present[i]) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    b.insert(b.end(), bits.begin(), bits.end());
    put_u24(b, 0, static_cast<uint32_t>(b.size()));
    return b;
  }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> m = {'G', 'R', 'I', 'B', 0, 0, 0, edition};
    m.insert(m.end(), pds.begin(), pds.end());
    if (gds) m.insert(m.end(), gds->begin(), gds->end());
    if (bms) m.insert(m.end(), bms->begin(), bms->end());
    m.insert(m.end(), bds.begin(), bds.end());
    m.insert(m.end(), end_marker.begin(), end_marker.end());
    put_u24(m, 4, total_override ? *total_override : static_cast<uint32_t>(m.size()));
    return m;
  }
};

// The IBM octets of 1.0, 0.0 and -1.5 (sign, base-16 exponent + 64, 24-bit fraction).
inline constexpr uint8_t kIbmOne[4] = {0x41, 0x10, 0x00, 0x00};
inline constexpr uint8_t kIbmZero[4] = {0, 0, 0, 0};
inline constexpr uint8_t kIbmMinusOneAndHalf[4] = {0xC1, 0x18, 0x00, 0x00};

}  // namespace grib_test
