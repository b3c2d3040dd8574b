// Test support for the netcdf tests: the fixture files written by the netCDF library (generated once per
// build tree), the value formula they were filled with, and a small big-endian header builder for the
// malformed headers no library would write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/generated_fixtures.h"
namespace nctest {

namespace fs = std::filesystem;

// The directory of generated fixtures. The script runs once per build tree (keyed by the script's
// modification time) into a private directory that is then renamed into place, so concurrent test
// processes never see half-written files.
inline const std::string& fixture_dir() {
  static const std::string dir = tovra_test::generated_fixture_dir(
      "netcdf_fixtures", "netcdf_fixtures.py", {"netcdf_fixtures.py", "netcdf_wrf_like.cdl"});
  return dir;
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

// A scratch path for files a test writes itself.
inline std::string scratch(const std::string& name) { return tovra_test::scratch_path("netcdf_scratch", name); }

inline std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  return tovra_test::write_scratch_file("netcdf_scratch", name, bytes);
}

using tovra_test::read_file_bytes;
inline std::vector<uint8_t> read_bytes(const std::string& path) { return read_file_bytes(path); }

// The float and double rows of the formula below, on their own for the large loops.
inline double formula_f4(uint64_t k) { return static_cast<double>(static_cast<float>((static_cast<int64_t>(k) - 30) * 0.37)); }
inline double formula_f8(uint64_t k) { return static_cast<double>(static_cast<int64_t>(k) - 30) * -1.5 + 0.1; }

// The fill formula of tests/fixtures/netcdf_fixtures.py (value(t, k)), as the f64 the reader must return.
inline double formula(const std::string& t, uint64_t k) {
  const int64_t s = static_cast<int64_t>(k);
  if (t == "i1") return static_cast<double>((s * 7) % 256 - 128);
  if (t == "u1") return static_cast<double>((s * 7) % 256);
  if (t == "i2") return static_cast<double>((s * 331) % 65536 - 32768);
  if (t == "u2") return static_cast<double>((s * 331) % 65536);
  if (t == "i4") return static_cast<double>(static_cast<int64_t>((k * 2654435761ull) % (1ull << 32)) - (1ll << 31));
  if (t == "u4") return static_cast<double>((k * 2654435761ull) % (1ull << 32));
  if (t == "i8") return k == 0 ? static_cast<double>((1ll << 53) + 1) : static_cast<double>(-(s * 1234567890123ll));
  if (t == "u8") return k == 0 ? static_cast<double>(UINT64_MAX) : static_cast<double>(k * 12345678901234567ull);
  if (t == "f4") return formula_f4(k);
  if (t == "f8") return formula_f8(k);
  ADD_FAILURE() << "unknown type " << t;
  return NAN;
}

// Big-endian header bytes with the field widths of one classic version (1, 2 or 5).
class HeaderBuilder {
 public:
  explicit HeaderBuilder(int version) : version_(version) {}

  HeaderBuilder& magic() {
    raw({'C', 'D', 'F', static_cast<uint8_t>(version_)});
    return *this;
  }
  HeaderBuilder& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  HeaderBuilder& u16(uint16_t v) { return be(v, 2); }
  HeaderBuilder& u32(uint32_t v) { return be(v, 4); }
  HeaderBuilder& u64(uint64_t v) { return be(v, 8); }
  // numrecs, counts, name lengths, dimension lengths, nelems, ndims, ids, vsize.
  HeaderBuilder& size(uint64_t v) { return be(v, version_ == 5 ? 8 : 4); }
  // begin offsets.
  HeaderBuilder& offset(uint64_t v) { return be(v, version_ == 1 ? 4 : 8); }
  HeaderBuilder& name(const std::string& s) {
    size(s.size());
    raw(std::vector<uint8_t>(s.begin(), s.end()));
    for (size_t i = s.size(); i % 4; ++i) bytes_.push_back(0);
    return *this;
  }
  HeaderBuilder& raw(const std::vector<uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  HeaderBuilder& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // An absent list: tag 0 and a count.
  HeaderBuilder& absent() {
    u32(0);
    return size(0);
  }

  size_t pos() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> truncated(size_t n) const { return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + n); }

 private:
  HeaderBuilder& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  int version_;
  std::vector<uint8_t> bytes_;
};

}  // namespace nctest
