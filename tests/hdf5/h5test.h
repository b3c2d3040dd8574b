// Test support for the HDF5 reader tests: fixture files written by the HDF5 library (a generator script
// per family, run once per build tree), scratch files, and a little-endian byte builder that computes the
// lookup3 checksums for the malformed and unusual encodings no library writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/generated_fixtures.h"
#include "hdf5/base/checksum.h"

namespace h5test {

namespace fs = std::filesystem;

// The output directory of tests/fixtures/<script>. The script runs once per build tree (keyed by its
// modification time) into a private directory renamed into place, so concurrent test programs never
// see half-written files.
inline std::string fixture_dir(const std::string& script) {
  // Every HDF5 fixture source counts (the scripts and the C programs they build).
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(TOVRA_FIXTURE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("hdf5_", 0) == 0) sources.push_back(name);
  }
  std::sort(sources.begin(), sources.end());
  return tovra_test::generated_fixture_dir("hdf5_fixtures/" + fs::path(script).stem().string(), script,
                                           sources);
}

inline std::string fixture(const std::string& script, const std::string& name) {
  return fixture_dir(script) + "/" + name;
}

// A scratch path for files a test writes itself.
inline std::string scratch(const std::string& name) { return tovra_test::scratch_path("hdf5_scratch", name); }

inline std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  return tovra_test::write_scratch_file("hdf5_scratch", name, bytes);
}

using tovra_test::read_file_bytes;
inline std::vector<uint8_t> read_bytes(const std::string& path) { return read_file_bytes(path); }

inline uint64_t load_le(const std::vector<uint8_t>& b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | b.at(at + i);
  return v;
}

// Runs a shell command and returns its standard output ("" and a test failure when it fails).
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) ADD_FAILURE() << "command failed: " << cmd;
  return out;
}

// Little-endian byte builder for hand-made encodings.
class Bytes {
 public:
  Bytes& u8(uint64_t v) { return le(v, 1); }
  Bytes& u16(uint64_t v) { return le(v, 2); }
  Bytes& u32(uint64_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  Bytes& le(uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& str(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // A NUL-terminated text padded with NULs to a multiple of `align` bytes (1: no padding).
  Bytes& cstr(const std::string& s, size_t align = 1) {
    str(s).u8(0);
    for (size_t n = s.size() + 1; n % align != 0; ++n) u8(0);
    return *this;
  }
  Bytes& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& raw(const Bytes& v) { return raw(v.bytes()); }
  // Appends the lookup3 checksum of bytes [from, end).
  Bytes& checksum(size_t from = 0) {
    return u32(hdf5::lookup3_hash(b_.data() + from, b_.size() - from));
  }
  Bytes& set_u8(size_t at, uint8_t v) {
    b_.at(at) = v;
    return *this;
  }
  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }
  operator const std::vector<uint8_t>&() const { return b_; }  // NOLINT: builder reads as bytes

 private:
  std::vector<uint8_t> b_;
};

}  // namespace h5test

namespace h5test {

// The lines of a fixture family's facts.txt, split at spaces.
inline std::vector<std::vector<std::string>> facts(const std::string& script) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(fixture(script, "facts.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace h5test

namespace h5test {

// Hand-made object header pieces (8-byte offsets and lengths).
inline Bytes v1_message(uint16_t type, const Bytes& body, uint8_t flags = 0) {
  Bytes b;
  const size_t padded = (body.size() + 7) / 8 * 8;
  b.u16(type).u16(padded).u8(flags).zeros(3).raw(body).zeros(padded - body.size());
  return b;
}

inline Bytes v1_header(uint16_t count, const Bytes& messages) {
  Bytes b;
  b.u8(1).u8(0).u16(count).u32(1).u32(messages.size()).u32(0).raw(messages);
  return b;
}

inline Bytes v2_message(uint8_t type, const Bytes& body, uint8_t flags = 0, bool creation_order = false) {
  Bytes b;
  b.u8(type).u16(body.size()).u8(flags);
  if (creation_order) b.u16(0x1234);
  return b.raw(body);
}

// "OHDR" with a 1-byte chunk 0 size unless flags say otherwise; times 1, 2, 3, 4 when flags bit 5 is set.
inline Bytes v2_header(uint8_t flags, const Bytes& chunk0) {
  Bytes b;
  b.str("OHDR").u8(2).u8(flags);
  if (flags & 0x20) b.u32(1).u32(2).u32(3).u32(4);
  if (flags & 0x10) b.u16(8).u16(6);
  b.le(chunk0.size(), 1u << (flags & 3)).raw(chunk0);
  return b.checksum();
}

inline Bytes ochk(const Bytes& messages) {
  Bytes b;
  b.str("OCHK").raw(messages);
  return b.checksum();
}

inline Bytes continuation_body(uint64_t address, uint64_t length) {
  Bytes b;
  b.u64(address).u64(length);
  return b;
}

// A version 2 superblock (8-byte sizes) whose root group header is at `root`: 48 bytes.
inline Bytes superblock_v2(uint64_t root) {
  Bytes b;
  b.u64(0x0A1A0A0D46444889ull).u8(2).u8(8).u8(8).u8(0).u64(0).u64(~0ull).u64(1 << 20).u64(root);
  return b.checksum();
}

// Places pieces at absolute offsets of one file image.
class Image {
 public:
  Image& put(size_t at, const std::vector<uint8_t>& bytes) {
    if (b_.size() < at + bytes.size()) b_.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), b_.begin() + at);
    return *this;
  }
  Image& pad_to(size_t n) {
    if (b_.size() < n) b_.resize(n, 0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace h5test
