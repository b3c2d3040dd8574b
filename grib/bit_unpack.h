// The bit-unpacking loop of the packed payloads of both editions: `count` unsigned fields of `width` bits,
// most significant bit first, read a whole 64-bit word at a time while the word lies inside the payload,
// and finished by a careful octet-by-octet tail that never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace grib::detail {

// Calls sink(value) for each of `count` fields of `width` bits (1 to 64) from bit `bit` of the `size`
// octets at `bytes`. The caller has proved that bit + count * width <= size * 8.
template <typename Sink>
inline void unpack_bits(const uint8_t* bytes, size_t size, uint64_t bit, unsigned width, uint64_t count,
                        Sink&& sink) {
  uint64_t i = 0;
  if ((bit & 7) == 0 && (width == 8 || width == 16 || width == 32)) {
    // Octet-aligned widths: plain big-endian loads, no window to shift.
    const uint8_t* p = bytes + (bit >> 3);
    if (width == 8) {
      for (; i < count; ++i) sink(uint64_t{p[i]});
    } else if (width == 16) {
      for (; i < count; ++i) sink(uint64_t{common::load_be16(p + 2 * i)});
    } else {
      for (; i < count; ++i) sink(uint64_t{common::load_be32(p + 4 * i)});
    }
    return;
  }
  if (size >= 9) {
    // Fields whose whole 64-bit window (and, above 56 bits, the octet after it) lies inside the payload:
    // those starting before bit `limit`.
    const uint64_t limit = (uint64_t{size} - (width <= 56 ? 7 : 8)) * 8;
    uint64_t fast = bit < limit ? (limit - bit + width - 1) / width : 0;
    if (fast > count) fast = count;
    if (width <= 56) {
      const uint64_t mask = (uint64_t{1} << width) - 1;
      for (; i < fast; ++i, bit += width) {
        const uint64_t word = common::load_be64(bytes + (bit >> 3));
        sink((word >> (64 - (bit & 7) - width)) & mask);
      }
    } else {
      for (; i < fast; ++i, bit += width) {
        const uint8_t* p = bytes + (bit >> 3);
        const unsigned shift = static_cast<unsigned>(bit & 7);
        uint64_t word = common::load_be64(p);
        if (shift != 0) word = (word << shift) | (uint64_t{p[8]} >> (8 - shift));
        sink(width == 64 ? word : word >> (64 - width));
      }
    }
  }
  // The tail: octet by octet, never beyond the payload.
  for (; i < count; ++i) {
    uint64_t v = 0;
    unsigned left = width;
    while (left > 0) {
      const unsigned used = static_cast<unsigned>(bit & 7);
      const unsigned avail = 8 - used;
      const unsigned take = left < avail ? left : avail;
      const unsigned octet = bytes[bit >> 3];
      v = (v << take) | ((octet >> (avail - take)) & ((1u << take) - 1));
      bit += take;
      left -= take;
    }
    sink(v);
  }
}

// The same fields for widths 1 to 32, written to out[0, count): a loop compiled for each width, eight
// fields at a time while they lie inside the payload, then the careful tail above.
void unpack_bits_u32(const uint8_t* bytes, size_t size, uint64_t bit, unsigned width, uint64_t count, uint32_t* out);

}  // namespace grib::detail
