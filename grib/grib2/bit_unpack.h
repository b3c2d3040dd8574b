// The bit-unpacking loop of the packed payloads: `count` unsigned fields of `width` bits, most significant
// bit first, read a whole 64-bit word at a time while the word lies inside the payload, and finished by a
// careful octet-by-octet tail that never reads past it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/bytes.h"

namespace grib::grib2 {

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

namespace detail {

// Eight fields of W bits from bit S of octet p: together they span exactly W octets and leave the next
// eight at bit S again, so with W and S fixed every load offset and shift below is a constant.
template <unsigned W, unsigned S>
inline void unpack_eight(const uint8_t* p, uint32_t* out) {
  using U8x8 = uint8_t __attribute__((vector_size(8)));
  using U16x8 = uint16_t __attribute__((vector_size(16)));
  using U32x8 = uint32_t __attribute__((vector_size(32)));
  if constexpr (S == 0 && W == 8) {
    U8x8 x;
    std::memcpy(&x, p, sizeof x);
    const U32x8 y = __builtin_convertvector(x, U32x8);
    std::memcpy(out, &y, sizeof y);
    return;
  } else if constexpr (S == 0 && W == 16) {
    // Big-endian halves: the octets of each swapped, then widened.
    U16x8 x;
    std::memcpy(&x, p, sizeof x);
    x = static_cast<U16x8>((x >> 8) | (x << 8));
    const U32x8 y = __builtin_convertvector(x, U32x8);
    std::memcpy(out, &y, sizeof y);
    return;
  }
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
#pragma GCC unroll 8
  for (unsigned k = 0; k < 8; ++k) {
    const unsigned at = S + k * W;
    out[k] = static_cast<uint32_t>((common::load_be64(p + at / 8) >> (64 - at % 8 - W)) & mask);
  }
}

// Whole groups of eight from bit S of p whose last 64-bit load lies inside the `left` octets; returns the
// fields written.
template <unsigned W, unsigned S>
uint64_t unpack_groups(const uint8_t* p, size_t left, uint64_t count, uint32_t* out) {
  constexpr size_t kReach = (S + 7 * W) / 8 + 8;
  const uint64_t groups = left >= kReach ? std::min<uint64_t>((left - kReach) / W + 1, count / 8) : 0;
  for (uint64_t g = 0; g < groups; ++g) unpack_eight<W, S>(p + g * W, out + 8 * g);
  return groups * 8;
}

template <unsigned W>
void unpack_u32_fixed(const uint8_t* bytes, size_t size, uint64_t bit, uint64_t count, uint32_t* out) {
  const uint8_t* p = bytes + (bit >> 3);
  const size_t left = size - static_cast<size_t>(bit >> 3);
  uint64_t i = 0;
  switch (bit & 7) {
    case 0: i = unpack_groups<W, 0>(p, left, count, out); break;
    case 1: i = unpack_groups<W, 1>(p, left, count, out); break;
    case 2: i = unpack_groups<W, 2>(p, left, count, out); break;
    case 3: i = unpack_groups<W, 3>(p, left, count, out); break;
    case 4: i = unpack_groups<W, 4>(p, left, count, out); break;
    case 5: i = unpack_groups<W, 5>(p, left, count, out); break;
    case 6: i = unpack_groups<W, 6>(p, left, count, out); break;
    default: i = unpack_groups<W, 7>(p, left, count, out); break;
  }
  bit += i * W;
  unpack_bits(bytes, size, bit, W, count - i, [&](uint64_t v) { out[i++] = static_cast<uint32_t>(v); });
}

using UnpackU32 = void (*)(const uint8_t*, size_t, uint64_t, uint64_t, uint32_t*);
template <size_t... W>
constexpr std::array<UnpackU32, sizeof...(W)> make_unpack_u32_table(std::index_sequence<W...>) {
  return {{&unpack_u32_fixed<W + 1>...}};
}
inline constexpr auto kUnpackU32 = make_unpack_u32_table(std::make_index_sequence<32>{});

}  // namespace detail

// The same fields for widths 1 to 32, written to out[0, count): a loop compiled for each width, eight
// fields at a time while they lie inside the payload, then the careful tail above.
inline void unpack_bits_u32(const uint8_t* bytes, size_t size, uint64_t bit, unsigned width, uint64_t count,
                            uint32_t* out) {
  detail::kUnpackU32[width - 1](bytes, size, bit, count, out);
}

}  // namespace grib::grib2
