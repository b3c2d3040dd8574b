#include "hdf5/attribute_api.h"

#include <gtest/gtest.h>

#include "structure_support.h"

namespace hdf5 {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string decode(const std::string& s, StringPadding p) {
  auto r = decode_fixed_string(bytes_of(s), p);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(AttributeStrings, FixedStringPaddings) {
  using P = StringPadding;
  struct Case {
    std::string bytes;
    P padding;
    std::string want;
  };
  const std::string nul5("abc\0\0\0\0\0", 8);
  const std::string sp5("abc     ", 8);
  const Case cases[] = {
      {nul5, P::NullTerminate, "abc"},
      {nul5, P::NullPad, "abc"},
      {nul5, P::SpacePad, nul5},
      {sp5, P::SpacePad, "abc"},
      {sp5, P::NullTerminate, sp5},
      {sp5, P::NullPad, sp5},
      {std::string("a\0b\0\0", 5), P::NullPad, std::string("a\0b", 3)},
      {std::string("a\0b\0\0", 5), P::NullTerminate, "a"},
      {std::string("\0\0\0", 3), P::NullPad, ""},
      {"   ", P::SpacePad, ""},
      {"", P::NullTerminate, ""},
      {"\xff\x41", P::NullPad, "error: invalid data: invalid string data: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", P::NullPad, "error: invalid data: invalid string data: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, c.padding), c.want) << c.bytes;
  EXPECT_EQ(*decode_c_string(bytes_of(std::string("Times\0junk", 10))), "Times");
  EXPECT_EQ(*decode_c_string(bytes_of("no nul")), "no nul");
  EXPECT_EQ(decode_c_string(bytes_of("\xc3")).error().message(),
            "invalid data: invalid string data: incomplete utf-8 byte sequence from index 0");
}

Datatype fixed_string(uint32_t n, StringPadding p) {
  return Datatype::String{StringSize::Fixed(n), StringEncoding::Ascii, p};
}
Datatype variable_string(StringPadding p) { return Datatype::String{StringSize::Variable(), StringEncoding::Utf8, p}; }
Datatype byte_sequence() { return Datatype::VarLen{Datatype(Datatype::FixedPoint{1, false, ByteOrder::LittleEndian})}; }

TEST(AttributeStrings, ReadStringByDatatype) {
  struct Case {
    const char* what;
    Datatype type;
    std::string data;
    std::string want;
  };
  const std::string reference("\x05\0\0\0\x40\x10\0\0\0\0\0\0\x01\0\0\0", 16);
  const Case cases[] = {
      {"fixed string, first element only", fixed_string(4, StringPadding::NullPad), std::string("ab\0\0cd\0\0", 8), "ab"},
      {"fixed string longer than its data", fixed_string(10, StringPadding::NullTerminate), "xyz", "xyz"},
      {"resolved variable-length string", variable_string(StringPadding::NullTerminate), std::string("a longer value\0", 15),
       "a longer value"},
      {"short variable-length string", variable_string(StringPadding::NullPad), std::string("tiny\0", 5), "tiny"},
      {"unresolved reference decoded as it stands", variable_string(StringPadding::NullPad), reference,
       std::string("\x05\0\0\0\x40\x10\0\0\0\0\0\0\x01", 13)},
      {"control characters fall back to the padding rule", variable_string(StringPadding::NullTerminate),
       "bell\x07 inside the text", "bell\x07 inside the text"},
      {"byte sequence", byte_sequence(), std::string("hello\0", 6), "hello"},
  };
  for (const auto& c : cases) {
    ResolvedAttribute a{"a", {}, bytes_of(c.data), c.type};
    auto r = read_string(a);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.what;
  }
  ResolvedAttribute f{"f", {}, {0, 0, 0, 0}, Datatype::FloatingPoint{4, ByteOrder::LittleEndian}};
  EXPECT_EQ(read_string(f).error().message(),
            "type mismatch: expected String, got FloatingPoint { size: 4, byte_order: LittleEndian }");
}

}  // namespace
}  // namespace hdf5
