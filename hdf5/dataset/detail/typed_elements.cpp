// Stored element bytes to typed values: the datatype checks, byte order, the value bits of a reduced
// precision integer, and the fill values of a result no chunk reaches.
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/huge_pages.h"
#include "hdf5/dataset/detail/fill.h"
#include "hdf5/dataset/detail/typed_read.h"

namespace hdf5::detail {

// Succeeds only when the stored class (floating or fixed point) and size equal those of `native`;
// nothing is converted here. The stored byte order comes back as the result, so one call both
// admits the type and tells the caller whether to swap.
Result<ByteOrder> check_type(const Datatype& t, NativeType native) {
  if (native.floating) {
    const auto* f = t.as<Datatype::FloatingPoint>();
    if (!f) return err(Hdf5Error::TypeMismatch(native.name, t.debug_text()));
    if (f->size != native.size) {
      return err(Hdf5Error::TypeMismatch(native.name, fmt::format("FloatingPoint(size={})", f->size)));
    }
    return f->byte_order;
  }
  const auto* f = t.as<Datatype::FixedPoint>();
  if (!f) return err(Hdf5Error::TypeMismatch(native.name, t.debug_text()));
  if (f->size != native.size) {
    return err(Hdf5Error::TypeMismatch(native.name, fmt::format("FixedPoint(size={})", f->size)));
  }
  // take_value_bits shifts by the bit offset and by precision - 1 with no checks of its own, so
  // decode_elements relies on this refusal coming first.
  if (!f->bits_fit()) {
    return err(Hdf5Error::TypeMismatch(
        native.name,
        fmt::format("FixedPoint(size={}, bit offset={}, precision={})", f->size, f->bit_offset, f->precision)));
  }
  return f->byte_order;
}

// Null for a type that is not fixed point or whose value fills its whole container. The pointer
// aims into `t` and lives no longer than it.
const Datatype::FixedPoint* reduced_precision(const Datatype& t) {
  const auto* f = t.as<Datatype::FixedPoint>();
  return f && !f->full_width() ? f : nullptr;
}

// True when stored bytes already are values of the native type: little-endian, of the same size,
// with no padding bits to strip. A failed type check counts as false here, and its error is
// dropped.
bool is_native(const Dataset& d, NativeType native) {
  auto order = check_type(d.datatype(), native);
  if (!native.floating && reduced_precision(d.datatype())) return false;
  return order.ok() && *order == ByteOrder::LittleEndian && d.element_size() == native.size;
}

Hdf5Error shape_error(std::span<const uint64_t> shape, const char* prefix) {
  const char* text = common::checked_product(shape) ? "ShapeError/IncompatibleShape: incompatible shapes"
                                                    : "ShapeError/Overflow: arithmetic overflow";
  return Hdf5Error::InvalidData(fmt::format("{}: {}", prefix, text));
}

Hdf5Error allocation_error() { return Hdf5Error::AllocationRefused("slice result is too large to allocate"); }

namespace {

// Each container (already in native order) replaced by the value of its `precision` bits from `bit_offset`
// on, sign-extended for a signed type: the bits around them are padding, whatever the writer left there.
template <typename T>
void take_value_bits(std::vector<T>& values, const Datatype::FixedPoint& f) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned kBits = 8 * sizeof(T);
  const unsigned shift = f.bit_offset;
  // A precision of 0 takes every bit from the offset up: 12 bits for offset 4 in a 16-bit
  // container.
  const unsigned precision = f.precision == 0 ? kBits - shift : f.precision;
  // Shifting by the full width of the type would be undefined, so a full-width mask is built
  // apart. Precision 12 gives mask 0x0FFF and sign bit 0x0800.
  const U mask = precision >= kBits ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << precision) - 1);
  const U sign = static_cast<U>(U{1} << (precision - 1));
  const bool extend = f.is_signed && precision < kBits;
  for (auto& v : values) {
    // The shift is done unsigned so that zeros enter from the top. With offset 4 and precision 12,
    // a signed 0x8005 becomes 0x0800; its sign bit is set, so 0xF000 is added and the value is
    // 0xF800, or -2048.
    U u = static_cast<U>(static_cast<U>(v) >> shift) & mask;
    if (extend && (u & sign)) u |= static_cast<U>(~mask);
    v = static_cast<T>(u);
  }
}

// Swaps through an unsigned integer of the same size, so a float's bits are never read as a number
// half-way. One-byte types match no branch and stay as they are.
template <typename T>
void swap_in_place(std::vector<T>& v) {
  for (auto& x : v) {
    if constexpr (sizeof(T) == 2) {
      uint16_t u;
      std::memcpy(&u, &x, 2);
      u = __builtin_bswap16(u);
      std::memcpy(&x, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&x, &u, 4);
    } else if constexpr (sizeof(T) == 8) {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      u = __builtin_bswap64(u);
      std::memcpy(&x, &u, 8);
    }
  }
}

}  // namespace

template <typename T>
Result<common::NdArray<T>> decode_elements(const Dataset& d, std::span<const uint8_t> bytes, uint64_t count,
                                           std::vector<uint64_t> shape) {
  // An empty result returns before the type check, so a mismatched datatype is not reported for
  // it.
  if (count == 0) return shaped<T>(std::move(shape), {}, "array shape error");
  const Datatype& datatype = d.datatype();
  ASSIGN_OR_RETURN(const ByteOrder order, check_type(datatype, native_type<T>()));
  const uint64_t E = d.element_size();
  // Checked before anything is allocated, since a wrapped product would pass as a short copy
  // length.
  ASSIGN_OR_RETURN(const uint64_t need, checked_mul_labeled(count, E, "decoded element end offset"));
  auto values = common::hinted_vector<T>(static_cast<size_t>(count));
  // E equals sizeof(T) once the type check passed; short data leaves zero bytes behind it
  const uint64_t have = std::min<uint64_t>(need, bytes.size());
  if (have) std::memcpy(values.data(), bytes.data(), static_cast<size_t>(have));
  // The swap has to precede take_value_bits, whose bit offset counts within the value in native
  // order.
  if (order == ByteOrder::BigEndian) swap_in_place(values);
  if constexpr (std::is_integral_v<T>) {
    if (const auto* f = reduced_precision(datatype)) take_value_bits(values, *f);
  }
  return shaped<T>(std::move(shape), std::move(values), "array shape error");
}

// Lays the fill out as stored bytes and decodes them like chunk data, so fill values pass the same
// type check, swap and bit extraction.
template <typename T>
Result<common::NdArray<T>> fill_result(const Dataset& d, uint64_t count, std::vector<uint64_t> shape) {
  ASSIGN_OR_RETURN(const uint64_t bytes, checked_mul_labeled(d.element_size(), count, "fill result size in bytes"));
  const auto buffer = fill_buffer(description(d), bytes);
  return decode_elements<T>(d, buffer, count, std::move(shape));
}

// The templates are defined in this source file, so other sources can link only to the types
// instantiated here.
#define HDF5_TYPED_ELEMENTS(T)                                                                                 \
  template Result<common::NdArray<T>> fill_result<T>(const Dataset&, uint64_t, std::vector<uint64_t>);         \
  template Result<common::NdArray<T>> decode_elements<T>(const Dataset&, std::span<const uint8_t>, uint64_t,   \
                                                         std::vector<uint64_t>);
HDF5_FOR_EACH_NATIVE(HDF5_TYPED_ELEMENTS)

}  // namespace hdf5::detail
