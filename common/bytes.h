// Fixed-width loads from byte buffers in either byte order. Callers check bounds first; these only
// assemble the value (memcpy keeps them free of alignment and aliasing faults).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace common {

template <typename T>
inline T load_raw(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t load_be16(const void* p) { return __builtin_bswap16(load_raw<uint16_t>(p)); }
inline uint32_t load_be32(const void* p) { return __builtin_bswap32(load_raw<uint32_t>(p)); }
inline uint64_t load_be64(const void* p) { return __builtin_bswap64(load_raw<uint64_t>(p)); }
inline uint16_t load_le16(const void* p) { return load_raw<uint16_t>(p); }
inline uint32_t load_le32(const void* p) { return load_raw<uint32_t>(p); }
inline uint64_t load_le64(const void* p) { return load_raw<uint64_t>(p); }

// Unsigned big-endian integer of 1 to 8 bytes.
inline uint64_t load_be_n(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Unsigned little-endian integer of 1 to 8 bytes.
inline uint64_t load_le_n(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

static_assert(std::endian::native == std::endian::little, "x86-64 only");

}  // namespace common
