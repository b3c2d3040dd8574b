// GribBitReader: the packed payloads of GRIB2 Section 7 are bit streams, most significant bit first
// within each octet, with values crossing octet boundaries freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace grib::detail {

class GribBitReader {
 public:
  explicit GribBitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next n bits (n <= 64) as an unsigned integer; fails without moving when fewer remain.
  common::Result<uint64_t, std::string> read_bits(unsigned n);

  // Unchecked form for loops that have proved the bit budget beforehand; n <= 57 or n == 64 is
  // handled, and the caller guarantees that n bits remain.
  uint64_t take(unsigned n) {
    if (n == 0) return 0;
    uint64_t v;
    const size_t byte = static_cast<size_t>(pos_ >> 3);
    const unsigned shift = static_cast<unsigned>(pos_ & 7);
    if (n <= 57 && byte + 8 <= bytes_.size()) {
      v = load_be64_at(byte);
      v = (v << shift) >> (64 - n);
    } else {
      v = slow_take(n);
      return v;
    }
    pos_ += n;
    return v;
  }

  // Moves to an absolute bit position at most the payload's bit count.
  void seek(uint64_t bit) { pos_ = bit; }
  void align() { pos_ = (pos_ + 7) & ~uint64_t{7}; }
  uint64_t position() const { return pos_; }
  uint64_t remaining() const {
    const uint64_t total = static_cast<uint64_t>(bytes_.size()) * 8;
    return pos_ >= total ? 0 : total - pos_;
  }
  // Octet index of the current position, rounded up.
  size_t aligned_byte() const { return static_cast<size_t>((pos_ + 7) >> 3); }

 private:
  uint64_t load_be64_at(size_t byte) const { return common::load_be64(bytes_.data() + byte); }
  uint64_t slow_take(unsigned n);

  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

}  // namespace grib::detail
