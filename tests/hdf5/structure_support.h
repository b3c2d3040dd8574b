// Test support for the B-tree, heap, group and attribute tests: oracle files written beside the fixtures,
// an in-memory storage, and a file image built at explicit positions for the damaged structures that no
// library writes (trees and heaps point at each other by address).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/base/checksum.h"
#include "hdf5/base/storage.h"
#include "h5test.h"

namespace h5test {

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

inline std::vector<std::vector<std::string>> read_oracle(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) rows.push_back(split(line, '\t'));
  }
  return rows;
}

inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string unhex_text(const std::string& h) {
  auto b = unhex(h);
  return std::string(b.begin(), b.end());
}

// A storage over bytes in memory, counting its reads.
class MemoryStorage : public hdf5::Storage {
 public:
  explicit MemoryStorage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.size(); }
  common::Result<hdf5::ByteView, hdf5::Hdf5Error> read_at(uint64_t offset, uint64_t length) const override {
    ++reads;
    if (offset + length < offset) return common::err(hdf5::Hdf5Error::OffsetOutOfBounds(offset));
    if (offset + length > bytes_.size()) {
      return common::err(hdf5::Hdf5Error::UnexpectedEof(offset, length, offset > bytes_.size() ? 0 : bytes_.size() - offset));
    }
    std::shared_ptr<uint8_t[]> buf(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(buf.get(), bytes_.data() + offset, length);
    return hdf5::ByteView(std::move(buf), length, 0, length);
  }
  mutable int reads = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// Little-endian bytes, written at explicit positions of a file image.
class Layout {
 public:
  explicit Layout(size_t size = 0) : b_(size, 0) {}
  size_t size() const { return b_.size(); }
  Layout& at(size_t pos) {
    pos_ = pos;
    if (b_.size() < pos) b_.resize(pos, 0);
    return *this;
  }
  Layout& u(uint64_t v, unsigned width) {
    if (b_.size() < pos_ + width) b_.resize(pos_ + width, 0);
    for (unsigned i = 0; i < width; ++i) b_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
    pos_ += width;
    return *this;
  }
  Layout& u8(uint64_t v) { return u(v, 1); }
  Layout& u16(uint64_t v) { return u(v, 2); }
  Layout& u32(uint64_t v) { return u(v, 4); }
  Layout& u64(uint64_t v) { return u(v, 8); }
  Layout& str(const std::string& s) {
    for (char c : s) u8(static_cast<uint8_t>(c));
    return *this;
  }
  Layout& raw(const std::vector<uint8_t>& v) {
    for (uint8_t c : v) u8(c);
    return *this;
  }
  Layout& fill(size_t n, uint8_t v = 0) {
    for (size_t i = 0; i < n; ++i) u8(v);
    return *this;
  }
  // Writes lookup3 of bytes [from, pos) at pos.
  Layout& checksum_from(size_t from) {
    const uint32_t h = hdf5::lookup3_hash(b_.data() + from, pos_ - from);
    return u32(h);
  }
  size_t pos() const { return pos_; }
  std::vector<uint8_t>& vec() { return b_; }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace h5test
