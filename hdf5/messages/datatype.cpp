/*
 * Turns the binary datatype encoding into a tree of Datatype values, and walks that tree to get
 * element sizes and debug text. parse_at reads the common 8-byte header and dispatches on the
 * class; compound, enumeration, array and variable-length types come back to it through
 * parse_nested, one level deeper each time. The readers share one cursor and get no length, so
 * each must consume exactly its own properties or the next member starts at the wrong byte.
 * parse_datatype_message finally places the cursor by the message's length.
 */
#include "hdf5/messages/datatype.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/checked.h"
#include "common/utf8.h"

namespace hdf5 {

namespace {

// Every nesting level costs at least its 8-byte header, so the message length already bounds the depth;
// this bound keeps the recursion's stack use small whatever the body length.
constexpr int kMaxNesting = 64;

// Leaves 0 and 8 as they are and turns 1 into 8 and 9 into 16.
constexpr uint64_t padded_to_8(uint64_t n) { return (n + 7) / 8 * 8; }

// A member or enumeration name: NUL-terminated; before version 3 padded to a multiple of 8 bytes counted
// from its first byte, the terminator included.
Result<std::string> read_name(ByteCursor& c, unsigned version) {
  const size_t start = c.pos();
  ASSIGN_OR_RETURN(std::string name, c.read_cstring());
  // "abc" takes 4 bytes with its terminator and is advanced to 8; a seven-letter name fills its 8
  // bytes and needs no padding.
  if (version < 3) RETURN_IF_ERROR(c.advance_to(start, padded_to_8(c.pos() - start)));
  return name;
}

// Declared ahead because the readers of nested types below call back into it.
Result<std::pair<Datatype, uint32_t>> parse_at(ByteCursor& c, int depth);

// Reads a member or base type one level deeper. Its declared size is dropped, since the caller
// works with the size from its own header.
Result<Datatype> parse_nested(ByteCursor& c, int depth) {
  ASSIGN_OR_RETURN(auto inner, parse_at(c, depth + 1));
  return std::move(inner.first);
}

ByteOrder order_bit(uint32_t bf0) { return (bf0 & 0x01) ? ByteOrder::BigEndian : ByteOrder::LittleEndian; }

// The low 16 bits of the class bits hold the member count. Each member is a name, a byte offset
// and a complete nested datatype, kept in stored order; a count of 0 gives a compound without
// fields.
Result<Datatype> parse_compound(ByteCursor& c, unsigned version, uint32_t bits, uint32_t size, int depth) {
  const uint32_t count = bits & 0xFFFF;
  Datatype::Compound out{size, {}};
  // From version 3 on, member offsets take only as many bytes as the compound's size needs: 1 for
  // a size of 255, 2 for 256, 3 for 65536. Older versions use 4 bytes throughout.
  const unsigned offset_width = size < 256 ? 1 : size < 65536 ? 2 : size < 16777216 ? 3 : 4;
  for (uint32_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(std::string name, read_name(c, version));
    uint32_t offset = 0;
    if (version < 3) {
      ASSIGN_OR_RETURN(offset, c.read_u32());
    } else {
      ASSIGN_OR_RETURN(uint64_t v, c.read_uint(offset_width));
      offset = static_cast<uint32_t>(v);
    }
    // Version 1 members carry their own array dimensions, which the array class superseded.
    if (version == 1) RETURN_IF_ERROR(c.skip(28));
    ASSIGN_OR_RETURN(Datatype member, parse_nested(c, depth));
    out.fields.push_back(CompoundField{std::move(name), offset, std::move(member)});
  }
  return Datatype(std::move(out));
}

// The base type comes first, then all names, then all values, so the names are held back until
// their values can be paired with them by position.
Result<Datatype> parse_enum(ByteCursor& c, unsigned version, uint32_t bits, uint32_t size, int depth) {
  const uint32_t count = bits & 0xFFFF;
  ASSIGN_OR_RETURN(Datatype base, parse_nested(c, depth));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(std::string name, read_name(c, version));
    names.push_back(std::move(name));
  }
  std::vector<EnumMember> members;
  // By now count names have been read, each at least a terminator long, so this reservation is
  // backed by real input.
  members.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each value takes the enumeration's own declared size, with no padding between values, and is
    // kept as raw bytes in file order.
    ASSIGN_OR_RETURN(auto value, c.read_bytes(size));
    members.push_back(EnumMember{std::move(names[i]), std::vector<uint8_t>(value.begin(), value.end())});
  }
  return Datatype(Datatype::Enum{std::move(base), std::move(members)});
}

// Before version 3 the rank is followed by 3 reserved bytes, and the dimensions by a 4-byte
// permutation index each. Version 3 dropped both, so both skips must depend on the version. The
// element type comes last.
Result<Datatype> parse_array(ByteCursor& c, unsigned version, int depth) {
  ASSIGN_OR_RETURN(uint8_t rank, c.read_u8());
  if (version < 3) RETURN_IF_ERROR(c.skip(3));
  std::vector<uint64_t> dims;
  dims.reserve(rank);
  for (unsigned i = 0; i < rank; ++i) {
    ASSIGN_OR_RETURN(uint32_t d, c.read_u32());
    dims.push_back(d);
  }
  if (version < 3) RETURN_IF_ERROR(c.skip(4ull * rank));  // permutation indices
  ASSIGN_OR_RETURN(Datatype base, parse_nested(c, depth));
  return Datatype(Datatype::Array{std::move(base), std::move(dims)});
}

Result<Datatype> parse_opaque(ByteCursor& c, uint32_t bf0, uint32_t size) {
  const uint32_t tag_len = bf0;
  ASSIGN_OR_RETURN(auto raw, c.read_bytes(tag_len));
  // Only the text loses its trailing NULs; the cursor arithmetic below keeps using the stored
  // length.
  size_t n = raw.size();
  while (n > 0 && raw[n - 1] == 0) --n;
  std::string tag = common::utf8_lossy({reinterpret_cast<const char*>(raw.data()), n});
  // A tag length of 10 leaves 6 bytes of padding to pass, and a length of 8 leaves none.
  RETURN_IF_ERROR(c.skip(padded_to_8(tag_len) - tag_len));
  return Datatype(Datatype::Opaque{size, std::move(tag)});
}

// The first word packs the class in its low 4 bits, the version in the next 4 and the class bits
// in the upper 24. For example, 0x00000810 is class 0, version 1, class bits 0x08: a signed
// little-endian integer. The size returned with the datatype is the one from this header, not from
// a nested one.
Result<std::pair<Datatype, uint32_t>> parse_at(ByteCursor& c, int depth) {
  // The outermost type has depth 0, so depth 64 is still read and 65 is refused.
  if (depth > kMaxNesting) {
    return err(Hdf5Error::InvalidData(fmt::format("datatype nesting deeper than {} levels", kMaxNesting)));
  }
  ASSIGN_OR_RETURN(uint32_t word, c.read_u32());
  const uint8_t cls = word & 0x0F;
  const unsigned version = (word >> 4) & 0x0F;
  const uint32_t bits = word >> 8;
  const uint32_t bf0 = bits & 0xFF;
  // Tested before the switch, so its default branch can only mean class 10, the array.
  if (cls > 10) return err(Hdf5Error::UnsupportedDatatypeClass(cls));
  ASSIGN_OR_RETURN(uint32_t size, c.read_u32());
  const uint8_t size8 = static_cast<uint8_t>(size);

  // Pairs a finished datatype with the header's size, or passes the error on. It takes a Result so
  // that the nested readers' results and plain datatypes can both be handed in.
  auto done = [&](Result<Datatype> r) -> Result<std::pair<Datatype, uint32_t>> {
    if (!r.ok()) return err(std::move(r).error());
    return std::pair<Datatype, uint32_t>(std::move(r).value(), size);
  };
  switch (cls) {
    case 0:  // fixed-point: bit offset, precision
    {
      // A 12-bit integer in a 2-byte container gives size 2 and precision 12; its bit offset tells
      // how far the value sits above the lowest bit.
      Datatype::FixedPoint fp{size8, (bf0 & 0x08) != 0, order_bit(bf0)};
      ASSIGN_OR_RETURN(fp.bit_offset, c.read_u16());
      ASSIGN_OR_RETURN(fp.precision, c.read_u16());
      return done(Datatype(fp));
    }
    case 1: {  // floating-point: bit offset, precision, exponent and mantissa layout, bias
      RETURN_IF_ERROR(c.skip(12));
      // Bits 0 and 6 together are the VAX order, taken as little-endian.
      const ByteOrder order = (bf0 & 0x01) && !(bf0 & 0x40) ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
      return done(Datatype(Datatype::FloatingPoint{size8, order}));
    }
    case 2:  // time: bit precision
      RETURN_IF_ERROR(c.skip(2));
      return done(Datatype(Datatype::Opaque{size, "HDF5_TIME"}));
    case 3: {
      // Padding values other than 1 and 2 count as NUL-terminated, and character sets other than 1
      // as ASCII.
      const uint32_t pad = bf0 & 0x0F;
      const StringPadding padding = pad == 1 ? StringPadding::NullPad
                                    : pad == 2 ? StringPadding::SpacePad
                                               : StringPadding::NullTerminate;
      const StringEncoding encoding = ((bf0 >> 4) & 0x0F) == 1 ? StringEncoding::Utf8 : StringEncoding::Ascii;
      // A declared size of 0 marks a variable-length string, since a fixed one has at least one
      // byte.
      return done(Datatype(Datatype::String{size == 0 ? StringSize::Variable() : StringSize::Fixed(size),
                                            encoding, padding}));
    }
    case 4:  // bit field: bit offset, precision
      RETURN_IF_ERROR(c.skip(4));
      return done(Datatype(Datatype::Bitfield{size8, order_bit(bf0)}));
    case 5:
      return done(parse_opaque(c, bf0, size));
    case 6:
      return done(parse_compound(c, version, bits, size, depth));
    case 7:
      // A reference has no properties after the header, so nothing more is read. Any kind other
      // than 1 is taken as an object reference.
      return done(Datatype(Datatype::Reference{
          size8, (bf0 & 0x0F) == 1 ? ReferenceType::DatasetRegion : ReferenceType::Object}));
    case 8:
      return done(parse_enum(c, version, bits, size, depth));
    // The class bits are not consulted: a variable-length string and a sequence both become VarLen
    // over their base type.
    case 9: {
      ASSIGN_OR_RETURN(Datatype base, parse_nested(c, depth));
      return done(Datatype(Datatype::VarLen{std::move(base)}));
    }
    default:
      return done(parse_array(c, version, depth));
  }
}

}  // namespace

Result<std::pair<Datatype, uint32_t>> Datatype::parse(ByteCursor& cursor) { return parse_at(cursor, 0); }

Result<std::pair<Datatype, uint32_t>> parse_datatype_message(ByteCursor& cursor, uint64_t length) {
  const size_t start = cursor.pos();
  // The size in the result is that of one element, unrelated to the message length used below.
  ASSIGN_OR_RETURN(auto parsed, Datatype::parse(cursor));
  RETURN_IF_ERROR(cursor.advance_to(start, length));
  return parsed;
}

// One visitor walks the tree and passes itself on to base types, so the width of a variable-length
// element holds at every depth. A compound answers with its declared size, which includes gaps
// between members, so its fields are not summed.
uint64_t Datatype::element_size(uint8_t offset_size) const {
  struct Visit {
    uint64_t vlen;  // length, collection address, object index
    uint64_t operator()(const FixedPoint& t) const { return t.size; }
    uint64_t operator()(const FloatingPoint& t) const { return t.size; }
    uint64_t operator()(const String& t) const { return t.size.is_variable() ? vlen : t.size.bytes; }
    uint64_t operator()(const Compound& t) const { return t.size; }
    // Dims {3, 4} over a 4-byte integer give 48. Without dims the result is the base size.
    uint64_t operator()(const Array& t) const {
      uint64_t n = std::visit(*this, t.base->value);
      for (uint64_t d : t.dims) {
        n = common::saturating_mul(n, d);
      }
      return n;
    }
    // The size comes from the base type, as the Enum value keeps no size of its own.
    uint64_t operator()(const Enum& t) const { return std::visit(*this, t.base->value); }
    uint64_t operator()(const VarLen&) const { return vlen; }
    uint64_t operator()(const Opaque& t) const { return t.size; }
    uint64_t operator()(const Reference& t) const { return t.size; }
    uint64_t operator()(const Bitfield& t) const { return t.size; }
  };
  // With 8-byte offsets this is 4 + 8 + 4 = 16, with 4-byte offsets 12.
  return std::visit(Visit{4 + uint64_t{offset_size} + 4}, value);
}

// ---- debug text ----

std::string debug_text(ByteOrder v) { return v == ByteOrder::BigEndian ? "BigEndian" : "LittleEndian"; }
std::string debug_text(StringEncoding v) { return v == StringEncoding::Utf8 ? "Utf8" : "Ascii"; }
std::string debug_text(StringPadding v) {
  switch (v) {
    case StringPadding::NullPad: return "NullPad";
    case StringPadding::SpacePad: return "SpacePad";
    default: return "NullTerminate";
  }
}
std::string debug_text(ReferenceType v) { return v == ReferenceType::DatasetRegion ? "DatasetRegion" : "Object"; }
std::string debug_text(const StringSize& v) {
  return v.is_variable() ? "Variable" : fmt::format("Fixed({})", v.bytes);
}

// Calls back into Datatype::debug_text, so nested compounds print in full at every level.
std::string debug_text(const CompoundField& v) {
  return fmt::format("CompoundField {{ name: {}, byte_offset: {}, datatype: {} }}", debug_quoted(v.name),
                     v.byte_offset, v.datatype->debug_text());
}

// The value prints as decimal bytes in stored order, so a little-endian 2-byte 1 shows as [1, 0].
std::string debug_text(const EnumMember& v) {
  return fmt::format("EnumMember {{ name: {}, value: [{}] }}", debug_quoted(v.name), fmt::join(v.value, ", "));
}

// Inside this member function the plain name debug_text finds the member and hides the free
// functions, hence the hdf5:: prefix on the calls below. Doubled braces in the format strings
// print as single ones.
std::string Datatype::debug_text() const {
  struct Visit {
    // Bit offset and precision are left out, as they are from equality, so a 12-bit and a 16-bit
    // integer in 2 bytes print alike.
    std::string operator()(const FixedPoint& t) const {
      return fmt::format("FixedPoint {{ size: {}, signed: {}, byte_order: {} }}", t.size, t.is_signed,
                         hdf5::debug_text(t.byte_order));
    }
    std::string operator()(const FloatingPoint& t) const {
      return fmt::format("FloatingPoint {{ size: {}, byte_order: {} }}", t.size, hdf5::debug_text(t.byte_order));
    }
    std::string operator()(const String& t) const {
      return fmt::format("String {{ size: {}, encoding: {}, padding: {} }}", hdf5::debug_text(t.size),
                         hdf5::debug_text(t.encoding), hdf5::debug_text(t.padding));
    }
    std::string operator()(const Compound& t) const {
      // The texts are collected first because fmt::join only refers to its range, which must live
      // until format has run.
      std::vector<std::string> fields;
      for (const auto& f : t.fields) fields.push_back(hdf5::debug_text(f));
      return fmt::format("Compound {{ size: {}, fields: [{}] }}", t.size, fmt::join(fields, ", "));
    }
    std::string operator()(const Array& t) const {
      return fmt::format("Array {{ base: {}, dims: [{}] }}", t.base->debug_text(), fmt::join(t.dims, ", "));
    }
    std::string operator()(const Enum& t) const {
      std::vector<std::string> members;
      for (const auto& m : t.members) members.push_back(hdf5::debug_text(m));
      return fmt::format("Enum {{ base: {}, members: [{}] }}", t.base->debug_text(), fmt::join(members, ", "));
    }
    std::string operator()(const VarLen& t) const {
      return fmt::format("VarLen {{ base: {} }}", t.base->debug_text());
    }
    std::string operator()(const Opaque& t) const {
      return fmt::format("Opaque {{ size: {}, tag: {} }}", t.size, debug_quoted(t.tag));
    }
    std::string operator()(const Reference& t) const {
      return fmt::format("Reference {{ size: {}, ref_type: {} }}", t.size, hdf5::debug_text(t.ref_type));
    }
    std::string operator()(const Bitfield& t) const {
      return fmt::format("Bitfield {{ size: {}, byte_order: {} }}", t.size, hdf5::debug_text(t.byte_order));
    }
  };
  return std::visit(Visit{}, value);
}

}  // namespace hdf5
