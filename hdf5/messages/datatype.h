// The reader's model of an HDF5 datatype: what one element of a dataset or attribute is. It keeps only
// what the readers use (sizes, signedness, byte order, string form, members, dimensions, tags, and where
// an integer's value bits sit in its container); float layouts are read past.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_quote.h"
#include "hdf5/base/box.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

enum class ByteOrder : uint8_t { LittleEndian, BigEndian };
enum class StringEncoding : uint8_t { Ascii, Utf8 };
// What readers of fixed strings strip: everything from the first NUL, trailing NULs, trailing spaces.
enum class StringPadding : uint8_t { NullTerminate, NullPad, SpacePad };
enum class ReferenceType : uint8_t { Object, DatasetRegion };

struct StringSize {
  enum class Kind : uint8_t { Fixed, Variable };
  Kind kind = Kind::Fixed;
  uint32_t bytes = 0;  // the byte count of a fixed size

  static StringSize Fixed(uint32_t n) { return {Kind::Fixed, n}; }
  static StringSize Variable() { return {Kind::Variable, 0}; }
  bool is_variable() const { return kind == Kind::Variable; }
  bool operator==(const StringSize&) const = default;
};

struct Datatype;

struct CompoundField {
  std::string name;
  uint32_t byte_offset = 0;  // offset of the member inside the compound element
  Box<Datatype> datatype;
  bool operator==(const CompoundField&) const = default;
};

struct EnumMember {
  std::string name;
  std::vector<uint8_t> value;  // as stored: the enumeration's size, in its base type's byte order
  bool operator==(const EnumMember&) const = default;
};

template <typename T, typename V>
struct is_variant_alternative : std::false_type {};
template <typename T, typename... A>
struct is_variant_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

struct Datatype {
  struct FixedPoint {
    uint8_t size = 0;
    bool is_signed = false;  // shown as `signed` in the debug text
    ByteOrder byte_order = ByteOrder::LittleEndian;
    // Where the value's bits sit in the element: a reduced-precision integer (N-bit data among them) keeps
    // fewer bits than its container holds, the others being padding. Typed reads take the value from these
    // bits, sign-extended for a signed type. Not part of the type's identity.
    uint16_t bit_offset = 0;
    uint16_t precision = 0;
    bool operator==(const FixedPoint& o) const {
      return size == o.size && is_signed == o.is_signed && byte_order == o.byte_order;
    }
    // The value fills the whole container (a precision of 0 means it was not stated).
    bool full_width() const { return bit_offset == 0 && (precision == 0 || precision == 8u * size); }
    // The value bits lie inside the container.
    bool bits_fit() const { return precision == 0 ? bit_offset == 0 : bit_offset + precision <= 8u * size; }
  };
  struct FloatingPoint {
    uint8_t size = 0;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    bool operator==(const FloatingPoint&) const = default;
  };
  struct String {
    StringSize size;
    StringEncoding encoding = StringEncoding::Ascii;
    StringPadding padding = StringPadding::NullTerminate;
    bool operator==(const String&) const = default;
  };
  struct Compound {
    uint32_t size = 0;
    std::vector<CompoundField> fields;
    bool operator==(const Compound&) const = default;
  };
  struct Array {
    Box<Datatype> base;
    std::vector<uint64_t> dims;
    bool operator==(const Array&) const = default;
  };
  struct Enum {
    Box<Datatype> base;
    std::vector<EnumMember> members;
    bool operator==(const Enum&) const = default;
  };
  // A sequence of `base` elements stored as a global-heap reference (16 bytes with 8-byte offsets);
  // variable-length strings are sequences of one-byte integers.
  struct VarLen {
    Box<Datatype> base;
    bool operator==(const VarLen&) const = default;
  };
  // Uninterpreted bytes; also the HDF5 time class (tag "HDF5_TIME").
  struct Opaque {
    uint32_t size = 0;
    std::string tag;
    bool operator==(const Opaque&) const = default;
  };
  struct Reference {
    uint8_t size = 0;
    ReferenceType ref_type = ReferenceType::Object;
    bool operator==(const Reference&) const = default;
  };
  struct Bitfield {
    uint8_t size = 0;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    bool operator==(const Bitfield&) const = default;
  };

  enum class Class : uint8_t { FixedPoint, FloatingPoint, String, Compound, Array, Enum, VarLen, Opaque, Reference, Bitfield };
  using Variant = std::variant<FixedPoint, FloatingPoint, String, Compound, Array, Enum, VarLen, Opaque, Reference, Bitfield>;

  Variant value;

  // Constrained to the alternatives themselves: asking whether the variant is constructible from T makes
  // the variant consider this very constructor for the boxed members, which clang rejects as recursive.
  template <typename T>
    requires(is_variant_alternative<std::decay_t<T>, Variant>::value)
  Datatype(T v) : value(std::move(v)) {}  // NOLINT: implicit from any of the variants

  Class kind() const { return static_cast<Class>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // One datatype encoding at the cursor; gives the datatype and the declared size S of the outermost
  // encoding, as stored. On success the cursor stands just past the encoding.
  static Result<std::pair<Datatype, uint32_t>> parse(ByteCursor& cursor);

  // Bytes of one element in a file whose size of offsets is `offset_size`: a variable-length element
  // (string or sequence) is its length (4 bytes), its collection's address and its object index (4 bytes),
  // 16 bytes with 8-byte offsets. An array whose size does not fit in 64 bits saturates at UINT64_MAX,
  // which every caller's overflow-tested arithmetic then refuses.
  uint64_t element_size(uint8_t offset_size = 8) const;

  // The one-line debug text; it appears inside user-visible error messages.
  std::string debug_text() const;

  bool operator==(const Datatype&) const = default;
};

// A datatype message (or an attribute's datatype field) of L bytes: the encoding, then the cursor moved
// to L bytes past its start when the encoding used fewer.
Result<std::pair<Datatype, uint32_t>> parse_datatype_message(ByteCursor& cursor, uint64_t length);

// Debug texts of the companion types, built by the same rules.
std::string debug_text(ByteOrder v);
std::string debug_text(StringEncoding v);
std::string debug_text(StringPadding v);
std::string debug_text(ReferenceType v);
std::string debug_text(const StringSize& v);
std::string debug_text(const CompoundField& v);
std::string debug_text(const EnumMember& v);
// A text in double quotes with its special characters escaped, as every debug form of the programs quotes.
using common::debug_quoted;

}  // namespace hdf5
