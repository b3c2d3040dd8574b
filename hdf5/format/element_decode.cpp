/*
 * Turns stored HDF5 numbers into native ones along two paths. The scalar functions go through
 * decode, which takes checked raw bits from element_bits and reinterprets them as the result type;
 * a wrong datatype or short input is an error. The bulk functions go through bulk, which checks
 * the whole buffer once, copies it and swaps big-endian elements in place, answering nullopt where
 * the scalar path would give an error. Neither path converts between widths.
 */
#include "hdf5/format/element_decode.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "common/checked.h"
#include "common/bytes.h"

namespace hdf5 {

namespace {

// The checked raw bits of one element: width bytes assembled in the datatype's byte order.
template <bool kFloat, unsigned kWidth>
Result<uint64_t> element_bits(std::span<const uint8_t> bytes, const Datatype& type, const char* native) {
  uint8_t size = 0;
  ByteOrder order = ByteOrder::LittleEndian;
  if constexpr (kFloat) {
    const auto* t = type.as<Datatype::FloatingPoint>();
    if (!t) return err(Hdf5Error::TypeMismatch(native, type.debug_text()));
    size = t->size;
    order = t->byte_order;
    // No widening: a 4-byte float asked for as f64 is an error, although its value would fit.
    if (size != kWidth) return err(Hdf5Error::TypeMismatch(native, fmt::format("FloatingPoint(size={})", size)));
  } else {
    const auto* t = type.as<Datatype::FixedPoint>();
    if (!t) return err(Hdf5Error::TypeMismatch(native, type.debug_text()));
    size = t->size;
    order = t->byte_order;
    if (size != kWidth) return err(Hdf5Error::TypeMismatch(native, fmt::format("FixedPoint(size={})", size)));
  }
  // Only a lower bound: a longer span is accepted and its first kWidth bytes are used.
  if (bytes.size() < kWidth) {
    return err(Hdf5Error::InvalidData(fmt::format("expected {} bytes, got {}", kWidth, bytes.size())));
  }
  // A single byte has no order, so the datatype's order is not consulted.
  if (kWidth == 1) return uint64_t{bytes[0]};
  return order == ByteOrder::BigEndian ? common::load_be_n(bytes.data(), kWidth)
                                       : common::load_le_n(bytes.data(), kWidth);
}

// The bits pass through an unsigned integer of T's own size, since bit_cast needs equal sizes. The
// datatype's sign is not looked at: byte 0xFF decodes to 255 as u8 and to -1 as i8.
template <typename T, bool kFloat>
Result<T> decode(std::span<const uint8_t> bytes, const Datatype& type, const char* native) {
  using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
               std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  ASSIGN_OR_RETURN(uint64_t bits, (element_bits<kFloat, sizeof(T)>(bytes, type, native)));
  return std::bit_cast<T>(static_cast<Bits>(bits));
}

template <typename T, bool kFloat>
std::optional<std::vector<T>> bulk(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n) {
  ByteOrder order;
  if constexpr (kFloat) {
    const auto* t = type.as<Datatype::FloatingPoint>();
    if (!t || t->size != sizeof(T)) return std::nullopt;
    order = t->byte_order;
  } else {
    const auto* t = type.as<Datatype::FixedPoint>();
    if (!t || t->size != sizeof(T)) return std::nullopt;
    order = t->byte_order;
  }
  // The product is checked because n = 2^61 with 8-byte elements would wrap to 0 and pass the size
  // test. That test comes before the allocation, so the vector never takes more bytes than the
  // input has.
  const auto checked_total = common::checked_mul(n, uint64_t{sizeof(T)});
  if (!checked_total || bytes.size() < *checked_total) return std::nullopt;
  const uint64_t total = *checked_total;
  std::vector<T> out(static_cast<size_t>(n));
  // Zero elements is a success with an empty vector, not nullopt; returning here also keeps a
  // possibly null data pointer out of memcpy.
  if (n == 0) return out;
  std::memcpy(out.data(), bytes.data(), static_cast<size_t>(total));
  if (sizeof(T) > 1 && order == ByteOrder::BigEndian) {
    // A plain loop over fixed-width swaps; the compiler vectorises it.
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    // Each element goes through a local integer by memcpy, which avoids aliasing T's storage as
    // another type. On a little-endian host the stored bytes 01 02 load as 0x0201 and are swapped
    // to 0x0102.
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    for (size_t i = 0; i < out.size(); ++i) {
      Bits v;
      std::memcpy(&v, p + i * sizeof(T), sizeof(T));
      if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
      if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
      if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
      std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
  }
  return out;
}

}  // namespace

Result<uint8_t> decode_u8(std::span<const uint8_t> b, const Datatype& t) { return decode<uint8_t, false>(b, t, "u8"); }
Result<int8_t> decode_i8(std::span<const uint8_t> b, const Datatype& t) { return decode<int8_t, false>(b, t, "i8"); }
Result<uint16_t> decode_u16(std::span<const uint8_t> b, const Datatype& t) { return decode<uint16_t, false>(b, t, "u16"); }
Result<int16_t> decode_i16(std::span<const uint8_t> b, const Datatype& t) { return decode<int16_t, false>(b, t, "i16"); }
Result<uint32_t> decode_u32(std::span<const uint8_t> b, const Datatype& t) { return decode<uint32_t, false>(b, t, "u32"); }
Result<int32_t> decode_i32(std::span<const uint8_t> b, const Datatype& t) { return decode<int32_t, false>(b, t, "i32"); }
Result<uint64_t> decode_u64(std::span<const uint8_t> b, const Datatype& t) { return decode<uint64_t, false>(b, t, "u64"); }
Result<int64_t> decode_i64(std::span<const uint8_t> b, const Datatype& t) { return decode<int64_t, false>(b, t, "i64"); }
Result<float> decode_f32(std::span<const uint8_t> b, const Datatype& t) { return decode<float, true>(b, t, "f32"); }
Result<double> decode_f64(std::span<const uint8_t> b, const Datatype& t) { return decode<double, true>(b, t, "f64"); }

std::optional<std::vector<uint8_t>> bulk_decode_int8(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<uint8_t, false>(b, t, n);
}
// The result is unsigned whatever the datatype's sign: a stored -1 comes out as 65535, and a
// caller that wants signed values must reinterpret them.
std::optional<std::vector<uint16_t>> bulk_decode_int16(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<uint16_t, false>(b, t, n);
}
std::optional<std::vector<uint32_t>> bulk_decode_int32(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<uint32_t, false>(b, t, n);
}
std::optional<std::vector<uint64_t>> bulk_decode_int64(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<uint64_t, false>(b, t, n);
}
std::optional<std::vector<float>> bulk_decode_f32(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<float, true>(b, t, n);
}
std::optional<std::vector<double>> bulk_decode_f64(std::span<const uint8_t> b, const Datatype& t, uint64_t n) {
  return bulk<double, true>(b, t, n);
}

}  // namespace hdf5
