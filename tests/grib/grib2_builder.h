// A GRIB2 section builder for the tests: well-formed messages to start from, and the means to break
// them one field at a time, plus small encoders for what ecCodes cannot write.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace grib2_test {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, uint64_t v, unsigned octets) {
  for (unsigned i = octets; i-- > 0;) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_sm(Bytes& b, int64_t v, unsigned octets) {
  const uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v);
  put(b, mag | (v < 0 ? uint64_t{1} << (8 * octets - 1) : 0), octets);
}
inline void put_f32(Bytes& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put(b, u, 4);
}
// Writes octet `octet` (1-based) of a section body built so far; grows it with zeros when needed.
inline void set_at(Bytes& s, size_t octet, uint64_t v, unsigned octets) {
  if (s.size() < octet - 1 + octets) s.resize(octet - 1 + octets, 0);
  for (unsigned i = 0; i < octets; ++i) s[octet - 1 + i] = static_cast<uint8_t>(v >> (8 * (octets - 1 - i)));
}

// A whole section: its 4-octet length and number, then the body (octets 6 on).
inline Bytes section(unsigned number, const Bytes& body) {
  Bytes s;
  put(s, body.size() + 5, 4);
  s.push_back(static_cast<uint8_t>(number));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// A section of exactly `length` octets whose octets 6 on are zero, to be filled with set_at.
inline Bytes blank_section(unsigned number, size_t length) {
  Bytes s(length, 0);
  set_at(s, 1, length, 4);
  s[4] = static_cast<uint8_t>(number);
  return s;
}

inline Bytes message(std::initializer_list<Bytes> sections, uint8_t discipline = 0, uint8_t edition = 2) {
  Bytes body;
  for (const Bytes& s : sections) body.insert(body.end(), s.begin(), s.end());
  Bytes m{'G', 'R', 'I', 'B', 0, 0, discipline, edition};
  put(m, 16 + body.size() + 4, 8);
  m.insert(m.end(), body.begin(), body.end());
  m.insert(m.end(), {'7', '7', '7', '7'});
  return m;
}

inline Bytes sec1(unsigned year = 2024, unsigned month = 3, unsigned day = 1, unsigned hour = 12, unsigned minute = 0,
                  unsigned second = 0) {
  Bytes s = blank_section(1, 21);
  set_at(s, 6, 98, 2);
  set_at(s, 10, 2, 1);
  set_at(s, 12, 1, 1);
  set_at(s, 13, year, 2);
  set_at(s, 15, month, 1);
  set_at(s, 16, day, 1);
  set_at(s, 17, hour, 1);
  set_at(s, 18, minute, 1);
  set_at(s, 19, second, 1);
  return s;
}

// Template 3.0 in millionths of a degree.
inline Bytes sec3_latlon(uint32_t ni, uint32_t nj, double la1, double lo1, double la2, double lo2, double di, double dj,
                         uint8_t scan = 0, int64_t points = -1) {
  Bytes s = blank_section(3, 72);
  set_at(s, 7, points < 0 ? uint64_t{ni} * nj : static_cast<uint64_t>(points), 4);
  set_at(s, 13, 0, 2);
  set_at(s, 15, 6, 1);
  set_at(s, 31, ni, 4);
  set_at(s, 35, nj, 4);
  Bytes t;
  auto sm = [&](size_t octet, double deg) {
    t.clear();
    put_sm(t, static_cast<int64_t>(deg * 1e6 + (deg < 0 ? -0.5 : 0.5)), 4);
    std::memcpy(s.data() + octet - 1, t.data(), 4);
  };
  sm(47, la1);
  sm(51, lo1);
  sm(56, la2);
  sm(60, lo2);
  set_at(s, 64, static_cast<uint64_t>(di * 1e6 + 0.5), 4);
  set_at(s, 68, static_cast<uint64_t>(dj * 1e6 + 0.5), 4);
  set_at(s, 72, scan, 1);
  return s;
}

inline Bytes sec4(uint16_t templ = 0, size_t length = 34, uint16_t nv = 0) {
  Bytes s = blank_section(4, length);
  set_at(s, 6, nv, 2);
  set_at(s, 8, templ, 2);
  if (length >= 11) set_at(s, 10, 2, 1);
  if (length >= 28) set_at(s, 23, 1, 1);
  if (length >= 29) set_at(s, 29, 255, 1);
  return s;
}

struct Simple {
  uint32_t values;
  float reference = 0;
  int16_t binary = 0;
  int16_t decimal = 0;
  uint8_t bits = 8;
};

inline Bytes sec5_simple(const Simple& p, uint16_t templ = 0, size_t length = 21) {
  // The simple block is composed whole and then cut or padded to the section length asked for.
  Bytes s = blank_section(5, std::max<size_t>(length, 21));
  set_at(s, 6, p.values, 4);
  set_at(s, 10, templ, 2);
  Bytes t;
  put_f32(t, p.reference);
  put_sm(t, p.binary, 2);
  put_sm(t, p.decimal, 2);
  std::memcpy(s.data() + 11, t.data(), t.size());
  set_at(s, 20, p.bits, 1);
  s.resize(length);
  set_at(s, 1, length, 4);
  return s;
}

inline Bytes sec6(uint8_t indicator, const Bytes& bitmap = {}) {
  Bytes body{indicator};
  body.insert(body.end(), bitmap.begin(), bitmap.end());
  return section(6, body);
}

inline Bytes sec7(const Bytes& data) { return section(7, data); }

// MSB-first bit packing.
struct BitWriter {
  Bytes bytes;
  unsigned used = 8;
  void put(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
      ++used;
    }
  }
  void align() { used = 8; }
};

// Template 5.3 of spatial-differencing order 1 or 2 over integers x (the packed integers before
// scaling), as one Section 5 and one Section 7: groups of `group` values each, a reference per group,
// widths and lengths as the standard lays them out, `octets` per initial value and minimum.
struct Spatial {
  Bytes section5;
  Bytes section7;
};
inline Spatial encode_spatial(const std::vector<int64_t>& x, unsigned order, unsigned octets, size_t group,
                              float reference = 0, int16_t binary = 0, int16_t decimal = 0) {
  std::vector<int64_t> d(x.size());
  for (size_t j = order; j < x.size(); ++j) d[j] = order == 1 ? x[j] - x[j - 1] : x[j] - 2 * x[j - 1] + x[j - 2];
  int64_t minimum = 0;
  bool first = true;
  for (size_t j = order; j < x.size(); ++j) {
    if (first || d[j] < minimum) minimum = d[j];
    first = false;
  }
  std::vector<uint64_t> packed(x.size(), 0);
  for (size_t j = order; j < x.size(); ++j) packed[j] = static_cast<uint64_t>(d[j] - minimum);
  const size_t ng = (x.size() + group - 1) / group;
  std::vector<uint64_t> refs(ng), widths(ng), lengths(ng);
  auto bits_for = [](uint64_t v) {
    unsigned b = 0;
    while (b < 64 && (v >> b) != 0) ++b;
    return b;
  };
  unsigned ref_bits = 0, width_bits = 0;
  for (size_t g = 0; g < ng; ++g) {
    const size_t lo = g * group, hi = std::min(x.size(), lo + group);
    uint64_t mn = ~uint64_t{0}, mx = 0;
    for (size_t j = lo; j < hi; ++j) {
      mn = std::min(mn, packed[j]);
      mx = std::max(mx, packed[j]);
    }
    refs[g] = mn;
    widths[g] = bits_for(mx - mn);
    lengths[g] = hi - lo;
    ref_bits = std::max(ref_bits, bits_for(mn));
    width_bits = std::max(width_bits, bits_for(widths[g]));
  }
  if (ref_bits == 0) ref_bits = 1;
  if (width_bits == 0) width_bits = 1;
  const unsigned length_bits = bits_for(group);
  BitWriter w;
  for (unsigned k = 0; k < order; ++k) w.put(static_cast<uint64_t>(x[k]), 8 * octets);
  w.put(minimum < 0 ? 1 : 0, 1);
  w.put(static_cast<uint64_t>(minimum < 0 ? -minimum : minimum), 8 * octets - 1);
  w.align();
  for (uint64_t r : refs) w.put(r, ref_bits);
  w.align();
  for (uint64_t v : widths) w.put(v, width_bits);
  w.align();
  for (uint64_t v : lengths) w.put(v, length_bits);
  w.align();
  for (size_t g = 0; g < ng; ++g) {
    for (size_t j = g * group; j < g * group + lengths[g]; ++j) w.put(packed[j] - refs[g], static_cast<unsigned>(widths[g]));
  }
  Bytes s5 = sec5_simple(Simple{static_cast<uint32_t>(x.size()), reference, binary, decimal, static_cast<uint8_t>(ref_bits)}, 3, 49);
  set_at(s5, 22, 1, 1);        // general group splitting
  set_at(s5, 23, 0, 1);        // no missing values
  set_at(s5, 32, ng, 4);
  set_at(s5, 36, 0, 1);
  set_at(s5, 37, width_bits, 1);
  set_at(s5, 38, 0, 4);
  set_at(s5, 42, 1, 1);
  set_at(s5, 43, lengths.back(), 4);
  set_at(s5, 47, length_bits, 1);
  set_at(s5, 48, order, 1);
  set_at(s5, 49, octets, 1);
  return Spatial{s5, sec7(w.bytes)};
}

}  // namespace grib2_test
