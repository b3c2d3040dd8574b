// Test support for the HDF5 reader tests: fixture files written by the HDF5 library (a generator script
// per family, run once per build tree), scratch files, and a little-endian byte builder that computes the
// lookup3 checksums for the malformed and unusual encodings no library writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/checksum.h"

namespace h5test {

namespace fs = std::filesystem;

// The output directory of tests/fixtures/<script>. The script runs once per build tree (keyed by its
// modification time) into a private directory renamed into place, so concurrent test programs never
// see half-written files.
inline std::string fixture_dir(const std::string& script) {
  static std::mutex mu;
  static std::map<std::string, std::string> done;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = done.find(script); it != done.end()) return it->second;
  const std::string path = std::string(TOVRA_FIXTURE_DIR) + "/" + script;
  struct stat st {};
  ::stat(path.c_str(), &st);
  const fs::path root = fs::path(TOVRA_BINARY_DIR) / "hdf5_fixtures" / fs::path(script).stem();
  const fs::path final_dir = root / std::to_string(st.st_mtime);
  if (!fs::exists(final_dir / "done")) {
    fs::create_directories(root);
    const fs::path tmp = root / ("tmp-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const std::string cmd = std::string(TOVRA_PYTHON) + " " + path + " " + tmp.string();
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "fixture script failed: " << cmd;
      return done[script] = std::string();
    }
    std::ofstream(tmp / "done") << "ok\n";
    std::error_code ec;
    fs::rename(tmp, final_dir, ec);
    if (ec) fs::remove_all(tmp);  // another process won the race; its files are equivalent
  }
  return done[script] = final_dir.string();
}

inline std::string fixture(const std::string& script, const std::string& name) {
  return fixture_dir(script) + "/" + name;
}

// A scratch path for files a test writes itself.
inline std::string scratch(const std::string& name) {
  const fs::path dir = fs::path(TOVRA_BINARY_DIR) / "hdf5_scratch" / std::to_string(::getpid());
  fs::create_directories(dir);
  return (dir / name).string();
}

inline std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = scratch(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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
