// The two checksums of HDF5 files: over newer metadata structures, Bob Jenkins' lookup3 `hashlittle` with
// initial value 0; over chunks that went through the checksum filter, Fletcher-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hdf5 {

// Bytes are combined one by one as little-endian words, so the result depends neither on the alignment
// of `data` nor on the host's byte order.
uint32_t lookup3_hash(const uint8_t* data, size_t count);

inline uint32_t lookup3_hash(std::span<const uint8_t> bytes) { return lookup3_hash(bytes.data(), bytes.size()); }

// The Fletcher-32 sum of HDF5's checksum filter (filter 3): 16-bit big-endian words summed in blocks of
// 360; an odd last byte counts as the high half of a last word. The value is (sum2 << 16) | sum1.
uint32_t fletcher32_checksum(std::span<const uint8_t> data);

// The same sum over bytes handed in pieces of any length, folded at the same words as the whole-buffer
// sum, so that a chunk read in windows is checked without being held whole.
class Fletcher32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t value() const;

 private:
  uint32_t sum1_ = 0;
  uint32_t sum2_ = 0;
  size_t block_words_ = 0;  // words summed since the last fold
  bool odd_ = false;        // a high byte waits for its low half
  uint8_t high_ = 0;
};

}  // namespace hdf5
