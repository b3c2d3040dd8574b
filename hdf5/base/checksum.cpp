#include "hdf5/base/checksum.h"

namespace hdf5 {

namespace {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

inline uint32_t word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t lookup3_hash(const uint8_t* data, size_t count) {
  // The length enters the initial state modulo 2^32, as the published algorithm's 32-bit arithmetic has it.
  uint32_t a = 0xdeadbeefu + static_cast<uint32_t>(count);
  uint32_t b = a;
  uint32_t c = a;
  const uint8_t* k = data;
  size_t left = count;
  while (left > 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    mix(a, b, c);
    k += 12;
    left -= 12;
  }
  if (left == 0) return c;
  // The last 1 to 12 bytes, missing ones taken as zero.
  uint8_t tail[12] = {};
  for (size_t i = 0; i < left; ++i) tail[i] = k[i];
  a += word(tail);
  b += word(tail + 4);
  c += word(tail + 8);
  final_mix(a, b, c);
  return c;
}

namespace {

// The library folds the sums after every 360 words; the stored value depends on exactly where the folds
// happen, so the block length is part of the format, not a tuning choice.
constexpr size_t kWordsPerBlock = 360;

inline uint32_t fold(uint32_t sum) { return (sum & 0xFFFF) + (sum >> 16); }

// The end of the sum, whole-buffer or in pieces alike: a last odd byte is the high byte of a word whose low
// byte is zero, then both sums are folded once more and packed.
uint32_t finish_fletcher32(uint32_t sum1, uint32_t sum2, const uint8_t* odd_byte) {
  if (odd_byte != nullptr) {
    sum1 += static_cast<uint32_t>(*odd_byte) << 8;
    sum2 += sum1;
    sum1 = fold(sum1);
    sum2 = fold(sum2);
  }
  sum1 = fold(sum1);
  sum2 = fold(sum2);
  return (sum2 << 16) | sum1;
}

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
  return finish_fletcher32(sum1, sum2, data.size() % 2 != 0 ? p : nullptr);
}

void Fletcher32::update(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  auto add = [this](uint32_t word) {
    sum1_ += word;
    sum2_ += sum1_;
    if (++block_words_ == kWordsPerBlock) {
      sum1_ = fold(sum1_);
      sum2_ = fold(sum2_);
      block_words_ = 0;
    }
  };
  if (odd_ && n > 0) {
    add((static_cast<uint32_t>(high_) << 8) | p[0]);
    odd_ = false;
    ++p;
    --n;
  }
  for (; n >= 2; n -= 2, p += 2) add((static_cast<uint32_t>(p[0]) << 8) | p[1]);
  if (n == 1) {
    odd_ = true;
    high_ = p[0];
  }
}

uint32_t Fletcher32::value() const {
  uint32_t sum1 = sum1_, sum2 = sum2_;
  if (block_words_ != 0) {
    sum1 = fold(sum1);
    sum2 = fold(sum2);
  }
  return finish_fletcher32(sum1, sum2, odd_ ? &high_ : nullptr);
}

}  // namespace hdf5
