#include "grib/bit_unpack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace grib::detail {
namespace {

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
constexpr auto kUnpackU32 = make_unpack_u32_table(std::make_index_sequence<32>{});

}  // namespace

void unpack_bits_u32(const uint8_t* bytes, size_t size, uint64_t bit, unsigned width, uint64_t count, uint32_t* out) {
  kUnpackU32[width - 1](bytes, size, bit, count, out);
}

}  // namespace grib::detail
