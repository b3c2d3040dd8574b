/*
 * Checks how encoded HDF5 datatypes are decoded, both from files that h5py wrote and from byte
 * strings built by hand. The builders put an 8-byte head in front of the properties of a class and
 * nest types by appending one encoding to another. The parse helper decodes such bytes through a
 * cursor and reports how far it moved, which matters because whatever follows a nested type is
 * read from where that type ended. Refusals are compared by their exact message, so a change of
 * wording in the parser shows up here.
 */
#include "hdf5/messages/datatype.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "h5test.h"
#include "hdf5/file/file.h"
#include "hdf5/format/object_header.h"

namespace {

using hdf5::ByteCursor;
using hdf5::ByteOrder;
using hdf5::Datatype;
using hdf5::Hdf5Error;
using h5test::Bytes;
using K = Hdf5Error::Kind;

// The expected facts and the files they describe are both looked up by this script name, so the
// two stay a matching pair.
const char* kDatatypeScript = "hdf5_header_fixtures.py";

// The 8-byte head of an encoding: class, version, bit field, size.
Bytes head(unsigned cls, unsigned version, uint32_t bits, uint32_t size) {
  // The first word packs the class into its low 4 bits, the version into the next 4 and the bit
  // field into the upper 24: class 6, version 3, bits 2 gives 0x236.
  Bytes b;
  return b.u32(cls | (version << 4) | (bits << 8)).u32(size);
}
// Makes a 12-byte encoding: the head, a bit offset of 0 and a precision of all the type's bits.
// Bit 3 of the bit field marks a signed type and bit 0 big-endian order.
Bytes fixed(uint32_t size, bool is_signed = true, bool big = false) {
  return head(0, 1, (is_signed ? 0x08 : 0) | (big ? 0x01 : 0), size).u16(0).u16(size * 8);
}
// Makes a 20-byte encoding. The exponent and mantissa properties are left zero, because the tests
// look only at the size and the byte order.
Bytes floating(uint32_t size, uint32_t bits = 0x20) {
  return head(1, 1, bits, size).u16(0).u16(size * 8).u8(0).u8(0).u8(0).u8(0).u32(0);
}

// Decodes one encoding and, if asked, hands back the cursor position afterwards. A failure is
// recorded without stopping the test, since the fatal assertions of gtest need a void function;
// the opaque placeholder then lets the caller's comparisons go on and fail visibly.
Datatype parse_ok(const Bytes& b, size_t* consumed = nullptr) {
  ByteCursor c(b.bytes());
  auto r = Datatype::parse(c);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (consumed) *consumed = c.pos();
  return r.ok() ? std::move(r->first) : Datatype(Datatype::Opaque{0, "parse failed"});
}

// The datatypes h5py wrote, against the library's own reading of each (facts.txt).
TEST(Datatype, LibraryTypesMatchTheLibrarysReading) {
  // Addresses are kept by file and then dataset; the other maps use the pair of file and dataset
  // as their key. All are filled in a first pass, so the second does not depend on the order of
  // the fact lines.
  std::map<std::string, std::map<std::string, uint64_t>> addr;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> fields, members;
  std::map<std::pair<std::string, std::string>, std::string> adims;
  const auto facts = h5test::facts(kDatatypeScript);
  for (const auto& f : facts) {
    // Address facts carry a path with a leading slash while dtype facts name the dataset without
    // it, so "/x" is stored as "x"; the root "/" is kept whole.
    if (f[0] == "addr") addr[f[1]]["/" == f[2] ? f[2] : f[2].substr(1)] = std::stoull(f[3]);
    if (f[0] == "field") fields[{f[1], f[2]}].push_back({f[3], f[4]});
    if (f[0] == "member") members[{f[1], f[2]}].push_back({f[3], f[4]});
    if (f[0] == "adims") adims[{f[1], f[2]}] = f[3];
  }
  size_t checked = 0;
  for (const auto& f : facts) {
    if (f[0] != "dtype") continue;
    const std::string file = f[1], ds = f[2], cls = f[3];
    const uint64_t size = std::stoull(f[4]);
    SCOPED_TRACE(file + " " + ds);
    auto h5 = hdf5::Hdf5File::open(h5test::fixture(kDatatypeScript, file));
    ASSERT_TRUE(h5.ok());
    // A dataset with no address fact makes at() throw, which fails the test instead of reading a
    // header at address 0.
    auto h = (*h5)->object_header(addr[file].at(ds));
    ASSERT_TRUE(h.ok()) << h.error().message();
    const Datatype* t = (*h)->first<Datatype>();
    ASSERT_NE(t, nullptr);
    // A string of size 0 in the facts means variable length; its element size is checked as 16 in
    // its own branch below.
    if (cls != "string" || size != 0) {
      EXPECT_EQ(t->element_size(), size) << t->debug_text();
    }
    // Only ">" counts as big-endian; every other mark is expected to decode as little-endian.
    const ByteOrder order = f[5] == ">" ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
    if (cls == "int") {
      const auto* x = t->as<Datatype::FixedPoint>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->byte_order, order);
      EXPECT_EQ(x->is_signed, f[6] == "signed");
    } else if (cls == "float") {
      const auto* x = t->as<Datatype::FloatingPoint>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->byte_order, order);
    } else if (cls == "string" && size == 0) {
      // A variable-length string is a sequence of one-byte integers; its string flag is not read.
      const auto* x = t->as<Datatype::VarLen>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->base->element_size(), 1u);
      EXPECT_TRUE(x->base->is<Datatype::FixedPoint>());
      EXPECT_EQ(t->element_size(), 16u);
    } else if (cls == "string") {
      const auto* x = t->as<Datatype::String>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->padding, hdf5::StringPadding::NullPad);  // numpy's fixed bytes
    } else if (cls == "compound") {
      const auto* x = t->as<Datatype::Compound>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& m : x->fields) got.push_back({m.name, std::to_string(m.byte_offset)});
      // Names and offsets must match in stored order as well as in value. The extra parentheses
      // keep the comma inside the braces from splitting the macro's arguments.
      EXPECT_EQ(got, (fields[{file, ds}]));
    } else if (cls == "array") {
      const auto* x = t->as<Datatype::Array>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      std::string dims;
      for (uint64_t d : x->dims) dims += (dims.empty() ? "" : ",") + std::to_string(d);
      EXPECT_EQ(dims, (adims[{file, ds}]));
    } else if (cls == "enum") {
      const auto* x = t->as<Datatype::Enum>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      std::vector<std::pair<std::string, std::string>> got;
      // Only the first stored byte of a value is compared, so the fixture's enum values have to be
      // told apart by that byte alone.
      for (const auto& m : x->members) got.push_back({m.name, std::to_string(m.value.at(0))});
      auto want = members[{file, ds}];
      // Both lists are sorted because the order of the members is not part of this check.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    } else if (cls == "opaque") {
      EXPECT_TRUE(t->is<Datatype::Opaque>()) << t->debug_text();
    } else if (cls == "reference") {
      const auto* x = t->as<Datatype::Reference>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->ref_type, ds == "rref" ? hdf5::ReferenceType::DatasetRegion : hdf5::ReferenceType::Object);
    } else if (cls == "vlen") {
      const auto* x = t->as<Datatype::VarLen>();
      ASSERT_NE(x, nullptr) << t->debug_text();
      EXPECT_EQ(x->base->debug_text(), "FixedPoint { size: 4, signed: true, byte_order: LittleEndian }");
    } else {
      ADD_FAILURE() << "unexpected class " << cls;
    }
    ++checked;
  }
  // Guards against an empty or truncated facts list, with which the loop would check nothing and
  // still pass.
  EXPECT_GE(checked, 30u);
}

// Pins the debug text of each datatype class, and that decoding consumes the whole encoding.
TEST(Datatype, DebugTextOfEveryShape) {
  struct Case {
    Bytes encoding;
    std::string text;
  };
  // In version 3 a member is an unpadded name, an offset and then its type. The bit field holds
  // the member count, 2, and the size of 12 covers an 8-byte float at offset 0 and a 4-byte
  // integer at offset 8.
  Bytes compound = head(6, 3, 2, 12);
  compound.cstr("t").u8(0).raw(floating(8)).cstr("n").u8(8).raw(fixed(4, false));
  // A version 3 array is its rank, the dimensions and the base type; 3 x 4 elements of 2 bytes
  // make the stated 24.
  Bytes array = head(10, 3, 0, 24);
  array.u8(2).u32(3).u32(4).raw(fixed(2));
  // All the names come first and all the values after them, each value as wide as the base type,
  // here one byte.
  Bytes enumeration = head(8, 3, 2, 1);
  enumeration.raw(fixed(1)).cstr("FALSE").cstr("TRUE").u8(0).u8(1);
  Bytes vlen = head(9, 1, 0, 16);
  vlen.raw(fixed(1, false));
  const std::vector<Case> cases = {
      {fixed(4), "FixedPoint { size: 4, signed: true, byte_order: LittleEndian }"},
      {floating(8, 0x21), "FloatingPoint { size: 8, byte_order: BigEndian }"},
      {head(3, 1, 0x00, 19), "String { size: Fixed(19), encoding: Ascii, padding: NullTerminate }"},
      {head(3, 1, 0x11, 0), "String { size: Variable, encoding: Utf8, padding: NullPad }"},
      {compound,
       "Compound { size: 12, fields: [CompoundField { name: \"t\", byte_offset: 0, datatype: FloatingPoint { size: "
       "8, byte_order: LittleEndian } }, CompoundField { name: \"n\", byte_offset: 8, datatype: FixedPoint { size: "
       "4, signed: false, byte_order: LittleEndian } }] }"},
      {array, "Array { base: FixedPoint { size: 2, signed: true, byte_order: LittleEndian }, dims: [3, 4] }"},
      {enumeration,
       "Enum { base: FixedPoint { size: 1, signed: true, byte_order: LittleEndian }, members: [EnumMember { name: "
       "\"FALSE\", value: [0] }, EnumMember { name: \"TRUE\", value: [1] }] }"},
      {vlen, "VarLen { base: FixedPoint { size: 1, signed: false, byte_order: LittleEndian } }"},
      {head(2, 1, 0, 8).u16(64), "Opaque { size: 8, tag: \"HDF5_TIME\" }"},
      {head(7, 1, 0, 8), "Reference { size: 8, ref_type: Object }"},
      {head(4, 1, 0, 1).u32(8), "Bitfield { size: 1, byte_order: LittleEndian }"},
      {head(6, 3, 0, 0), "Compound { size: 0, fields: [] }"},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    const Datatype t = parse_ok(c.encoding, &used);
    EXPECT_EQ(t.debug_text(), c.text);
    EXPECT_EQ(used, c.encoding.size()) << c.text;
  }
  // Texts are quoted with their special characters escaped.
  Bytes odd = head(6, 3, 1, 4);
  // Quotes, backslashes and the common control characters get short escapes. The combining accent
  // U+0301 and the delete character are written as code points, while the printable U+00E9 stays
  // as it is.
  odd.cstr(std::string("q\"b\\t\tr\rn\n") + "\xCC\x81" + "\x7F" + "\xC3\xA9").u8(0).raw(fixed(1));
  EXPECT_EQ(parse_ok(odd).debug_text(),
            "Compound { size: 4, fields: [CompoundField { name: \"q\\\"b\\\\t\\tr\\rn\\n\\u{301}\\u{7f}\xC3\xA9\", "
            "byte_offset: 0, datatype: FixedPoint { size: 1, signed: true, byte_order: LittleEndian } }] }");
  Bytes tag = head(5, 1, 8, 2);
  // The tag takes 8 bytes: a, 0x01, a null, b and four nulls. The trailing nulls are dropped, but
  // the one in the middle belongs to the tag and is printed as an escape.
  tag.str("a").u8(0x01).u8(0).str("b").zeros(4);
  EXPECT_EQ(parse_ok(tag).debug_text(), "Opaque { size: 2, tag: \"a\\u{1}\\0b\" }");
}

// Covers layouts that change with version or size, and field values that fall back to a default,
// checking text, element size and bytes consumed for each.
TEST(Datatype, DecodingEdgeCases) {
  struct Case {
    std::string name;
    Bytes encoding;
    std::string text;
    uint64_t element_size;
    size_t consumed;
  };
  // The width of a member offset in version 3 follows the compound's size: 300 does not fit in one
  // byte, so the offset takes two and 0x0102 reads as 258. The compound of 200 bytes below needs
  // only one.
  Bytes v3_300 = head(6, 3, 1, 300);
  v3_300.cstr("a").u16(0x0102).raw(fixed(1));
  Bytes v3_200 = head(6, 3, 1, 200);
  v3_200.cstr("a").u8(7).raw(fixed(1));
  // A version 1 member pads its name to 8 bytes and carries its own dimensions. This one states
  // rank 1 and dimension 3, yet the expected member is a plain 8-byte integer: the dimensions are
  // passed over, not turned into an array.
  Bytes v1_member = head(6, 1, 1, 8);
  v1_member.cstr("m", 8).u32(0).u8(1).zeros(3).u32(0).zeros(4).u32(3).u32(0).u32(0).u32(0).raw(fixed(8));
  // With no dimensions the element count is the empty product, 1, so the element size is that of
  // the base type, 4.
  Bytes rank0 = head(10, 2, 0, 4);
  rank0.u8(0).zeros(3).raw(fixed(4));
  // Version 2 has three reserved bytes after the rank and one permutation index per dimension
  // after the sizes; both must be skipped to reach the base type.
  Bytes arr_v2 = head(10, 2, 0, 12);
  arr_v2.u8(2).zeros(3).u32(2).u32(3).u32(0).u32(1).raw(fixed(2));
  Bytes enum0 = head(8, 3, 0, 1);
  enum0.raw(fixed(1));
  // Version 1 pads each name with its null to a multiple of 8, so LONGNAME1 takes 16 bytes and b
  // takes 8. Values keep their file byte order: 0x0100 is written as the bytes 0 and 1 and comes
  // back as [0, 1], a big-endian 1.
  Bytes enum_v1 = head(8, 1, 2, 2);
  enum_v1.raw(fixed(2, false, true)).cstr("LONGNAME1", 8).cstr("b", 8).u16(0x0100).u16(0x0200);
  Bytes vlen_seq = head(9, 1, 0x00, 16);
  vlen_seq.raw(fixed(1, false));
  Bytes vlen_str = head(9, 1, 0x111, 16);
  vlen_str.raw(fixed(1, false));
  // Unknown codes do not fail: string bits 0x25 fall back to null-terminated ASCII, and reference
  // type 2 to an object reference. A fixed-point size is kept in one byte, so 260 becomes 4, while
  // an opaque size stays 260. A tag of 5 bytes is padded to 8, which with the head makes 16
  // consumed.
  const std::vector<Case> cases = {
      {"vax", floating(4, 0x41), "FloatingPoint { size: 4, byte_order: LittleEndian }", 4, 20},
      {"pad5-cset2", head(3, 1, 0x25, 5), "String { size: Fixed(5), encoding: Ascii, padding: NullTerminate }", 5, 8},
      {"space-pad", head(3, 1, 0x02, 5), "String { size: Fixed(5), encoding: Ascii, padding: SpacePad }", 5, 8},
      {"ref2", head(7, 1, 2, 8), "Reference { size: 8, ref_type: Object }", 8, 8},
      {"region", head(7, 1, 1, 12), "Reference { size: 12, ref_type: DatasetRegion }", 12, 8},
      {"fixed260", fixed(260), "FixedPoint { size: 4, signed: true, byte_order: LittleEndian }", 4, 12},
      {"opaque260", head(5, 1, 0, 260), "Opaque { size: 260, tag: \"\" }", 260, 8},
      {"tag5", head(5, 1, 5, 3).str("ab").zeros(3).zeros(3), "Opaque { size: 3, tag: \"ab\" }", 3, 16},
      {"v3-300", v3_300,
       "Compound { size: 300, fields: [CompoundField { name: \"a\", byte_offset: 258, datatype: FixedPoint { size: 1, "
       "signed: true, byte_order: LittleEndian } }] }",
       300, v3_300.size()},
      {"v3-200", v3_200,
       "Compound { size: 200, fields: [CompoundField { name: \"a\", byte_offset: 7, datatype: FixedPoint { size: 1, "
       "signed: true, byte_order: LittleEndian } }] }",
       200, v3_200.size()},
      {"v1-member", v1_member,
       "Compound { size: 8, fields: [CompoundField { name: \"m\", byte_offset: 0, datatype: FixedPoint { size: 8, "
       "signed: true, byte_order: LittleEndian } }] }",
       8, v1_member.size()},
      {"rank0", rank0, "Array { base: FixedPoint { size: 4, signed: true, byte_order: LittleEndian }, dims: [] }", 4,
       rank0.size()},
      {"array-v2", arr_v2, "Array { base: FixedPoint { size: 2, signed: true, byte_order: LittleEndian }, dims: [2, 3] }",
       12, arr_v2.size()},
      {"enum0", enum0, "Enum { base: FixedPoint { size: 1, signed: true, byte_order: LittleEndian }, members: [] }", 1,
       enum0.size()},
      {"enum-v1", enum_v1,
       "Enum { base: FixedPoint { size: 2, signed: false, byte_order: BigEndian }, members: [EnumMember { name: "
       "\"LONGNAME1\", value: [0, 1] }, EnumMember { name: \"b\", value: [0, 2] }] }",
       2, enum_v1.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    const Datatype t = parse_ok(c.encoding, &used);
    EXPECT_EQ(t.debug_text(), c.text);
    EXPECT_EQ(t.element_size(), c.element_size);
    EXPECT_EQ(used, c.consumed);
  }
  // The two differ only in bits 0x111, so equality shows that none of those bits survive decoding.
  EXPECT_EQ(parse_ok(vlen_seq), parse_ok(vlen_str));
  const Datatype vs = parse_ok(head(3, 1, 0, 0));
  EXPECT_TRUE(vs.as<Datatype::String>()->size.is_variable());
  EXPECT_EQ(vs.element_size(), 16u);
  // Parsed again directly because the helper drops the second half of the result, where the
  // declared size is returned.
  const Bytes variable = head(3, 1, 0, 0);
  ByteCursor c(variable.bytes());
  auto declared = Datatype::parse(c);
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(declared->second, 0u);  // the declared size, as stored

  // An array too large for 64 bits saturates rather than wrapping.
  Bytes huge = head(10, 3, 0, 0);
  // The head states size 0, so the result can only come from the dimensions times the base size,
  // roughly 2 to the power 99.
  huge.u8(3).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).raw(fixed(8));
  EXPECT_EQ(parse_ok(huge).element_size(), UINT64_MAX);
}

TEST(Datatype, RefusalsAndTheMessageWrapper) {
  struct Bad {
    std::string name;
    Bytes encoding;
    std::string message;
  };
  // The name has no terminator, and the error gives offset 8, where the name starts, rather than
  // 11, where the bytes run out.
  Bytes unterminated = head(6, 3, 1, 4);
  unterminated.str("abc");
  Bytes bad_name = head(6, 3, 1, 4);
  bad_name.u8(0xFF).u8(0);
  // An error inside a base type must come out unchanged, with nothing added about the type around
  // it.
  Bytes nested_bad = head(9, 1, 0, 16);
  nested_bad.raw(head(13, 1, 0, 1));
  Bytes deep;
  // Seventy nested sequences pass the limit of 64 levels. The innermost type is valid, so depth
  // alone causes the refusal.
  for (int i = 0; i < 70; ++i) deep.raw(head(9, 1, 0, 16));
  deep.raw(fixed(1));
  const std::vector<Bad> bad = {
      {"class12", head(12, 1, 0, 4), "unsupported datatype class 12"},
      {"class11", head(11, 1, 0, 4), "unsupported datatype class 11"},
      {"short", Bytes().u32(0x10).u16(4),
       "unexpected end of data at offset 4 (need 4 bytes, have 2)"},
      {"unterminated", unterminated, "unexpected end of data at offset 8 (need 1 bytes, have 0)"},
      {"bad-name", bad_name, "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"nested", nested_bad, "unsupported datatype class 13"},
      {"deep", deep, "invalid data: datatype nesting deeper than 64 levels"},
  };
  for (const auto& b : bad) {
    ByteCursor c(b.encoding.bytes());
    auto r = Datatype::parse(c);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_EQ(r.error().message(), b.message) << b.name;
  }

  // A message of 16 bytes holding a 12-byte encoding: the cursor ends at 16; with 14 bytes there it fails.
  Bytes msg = fixed(4);
  msg.zeros(4);
  ByteCursor c(msg.bytes());
  auto ok = hdf5::parse_datatype_message(c, 16);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(c.pos(), 16u);
  // The 12 bytes of the encoding still decode here; what fails is the skip over the remaining 16 -
  // 12 = 4 bytes, of which only 2 are there.
  ByteCursor s(msg.bytes().data(), 14);
  auto short_msg = hdf5::parse_datatype_message(s, 16);
  ASSERT_FALSE(short_msg.ok());
  EXPECT_EQ(short_msg.error().message(), "unexpected end of data at offset 12 (need 4 bytes, have 2)");
  // An encoding longer than the stated length leaves the cursor where decoding ended.
  ByteCursor l(msg.bytes());
  ASSERT_TRUE(hdf5::parse_datatype_message(l, 4).ok());
  EXPECT_EQ(l.pos(), 12u);
}

}  // namespace
