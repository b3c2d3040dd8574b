#include "hdf5/fletcher32.h"

#include <cstddef>

namespace hdf5 {

namespace {

// The library folds the sums after every 360 words; the stored value depends on exactly where the folds
// happen, so the block length is part of the format, not a tuning choice.
constexpr size_t kWordsPerBlock = 360;

inline uint32_t fold(uint32_t sum) { return (sum & 0xFFFF) + (sum >> 16); }

}  // namespace

uint32_t fletcher32_checksum(std::span<const uint8_t> data) {
  uint32_t sum1 = 0;
  uint32_t sum2 = 0;
  const uint8_t* p = data.data();
  size_t words = data.size() / 2;
  while (words > 0) {
    const size_t block = words < kWordsPerBlock ? words : kWordsPerBlock;
    words -= block;
    for (size_t i = 0; i < block; ++i, p += 2) {
      sum1 += (static_cast<uint32_t>(p[0]) << 8) | p[1];
      sum2 += sum1;
    }
    sum1 = fold(sum1);
    sum2 = fold(sum2);
  }
  if (data.size() % 2 != 0) {
    sum1 += static_cast<uint32_t>(*p) << 8;
    sum2 += sum1;
    sum1 = fold(sum1);
    sum2 = fold(sum2);
  }
  sum1 = fold(sum1);
  sum2 = fold(sum2);
  return (sum2 << 16) | sum1;
}

}  // namespace hdf5
