/*
 * Tests how HDF5 attributes are listed and turned into text, first on bytes held in memory and
 * then on files produced by a Python fixture script. For the files, open_file gives a handle,
 * object_at walks to an object, and attributes() lists what its header holds, which is compared
 * with an oracle text file or with values written here. The damage tests take index addresses from
 * the intact file, change bytes in a copy and list the same object again through the copy. That
 * works because a changed byte moves nothing, so the old addresses still hold.
 */
#include "hdf5/object/attribute_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <functional>
#include <map>

#include "hdf5/base/checksum.h"
#include "hdf5/format/global_heap.h"
#include "hdf5/object/group.h"
#include "hdf5/format/object_header.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

std::vector<uint8_t> attribute_bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Folds success and failure into one string, so that a single table column can expect either a
// value or an error message.
std::string decode(const std::string& s, StringPadding p) {
  auto r = decode_fixed_string(attribute_bytes_of(s), p);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(AttributeStrings, FixedStringPaddings) {
  using P = StringPadding;
  struct Case {
    std::string bytes;
    P padding;
    std::string want;
  };
  // The explicit length is needed because a string built from a plain literal would stop at the
  // first NUL. Here it keeps three letters and five NULs, 8 bytes.
  const std::string nul5("abc\0\0\0\0\0", 8);
  const std::string sp5("abc     ", 8);
  // NullTerminate cuts at the first NUL, NullPad strips trailing NULs, and SpacePad strips
  // trailing spaces; none removes another's padding. The 5 bytes a, NUL, b, NUL, NUL therefore
  // give "a" under NullTerminate but the 3 bytes a, NUL, b under NullPad. The last two rows tell a
  // byte that can't start a UTF-8 sequence (index 0) from a three-byte sequence cut short after
  // two bytes (starting at index 2).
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
  // Text ends at the first NUL and what follows is dropped; with no NUL the whole input is the
  // text.
  EXPECT_EQ(*decode_c_string(attribute_bytes_of(std::string("Times\0junk", 10))), "Times");
  EXPECT_EQ(*decode_c_string(attribute_bytes_of("no nul")), "no nul");
  EXPECT_EQ(decode_c_string(attribute_bytes_of("\xc3")).error().message(),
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
  // A variable-length reference as stored: a 4-byte length (5), an 8-byte address (0x1040) and a
  // 4-byte heap index (1), little-endian. Decoded as NullPad text it loses its three trailing
  // NULs, so 13 of the 16 bytes remain.
  const std::string reference("\x05\0\0\0\x40\x10\0\0\0\0\0\0\x01\0\0\0", 16);
  // The declared size bounds the first element: size 4 over 8 bytes reads "ab" and ignores "cd",
  // while size 10 over 3 bytes takes the 3 that exist. A variable-length type may carry either
  // text already resolved or a raw reference, and the rows cover both.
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
    ResolvedAttribute a{"a", {}, attribute_bytes_of(c.data), c.type};
    auto r = read_string(a);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.what;
  }
  // A numeric attribute is refused with a type mismatch rather than being read as text, and the
  // message names the type found.
  ResolvedAttribute f{"f", {}, {0, 0, 0, 0}, Datatype::FloatingPoint{4, ByteOrder::LittleEndian}};
  EXPECT_EQ(read_string(f).error().message(),
            "type mismatch: expected String, got FloatingPoint { size: 4, byte_order: LittleEndian }");
}

const char* const kAttributesScript = "hdf5_attributes.py";

std::shared_ptr<const Hdf5File> open_file(const std::string& path) {
  auto f = Hdf5File::open(path);
  // EXPECT is used because gtest's ASSERT macros need a function returning void; the null result
  // lets the caller stop instead.
  EXPECT_TRUE(f.ok()) << path << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::shared_ptr<const Hdf5File>(*f) : nullptr;
}

// The object at an absolute path as a group handle (attributes live in any object header).
Group object_at(const std::shared_ptr<const Hdf5File>& file, const std::string& path) {
  Group g = root_group(file);
  for (const auto& part : h5test::split(path, '/')) {
    // Empty parts, such as the one before a leading slash, are skipped, so "/" yields the root
    // group itself.
    if (part.empty()) continue;
    auto members = g.members();
    EXPECT_TRUE(members.ok());
    for (const auto& m : *members) {
      // The path has to exist: a part that matches no member leaves g at its parent.
      if (m.name == part) g = Group{m.name, file, m.address, g.root_address};
    }
  }
  return g;
}

// Joins dimensions as the oracle writes them: {3, 4} becomes "3x4", and a scalar's empty shape
// becomes an empty string.
std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s;
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "x" : "") + std::to_string(shape[i]);
  return s;
}

TEST(Attributes, ValuesMatchTheLibrary) {
  std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>> by_object;
  // Rows are grouped by file (column 1) and object path (column 2), so each object is listed once
  // and its attribute count can be compared with its number of rows. The other columns used are
  // the name in hex, the value's form, the shape and the value.
  for (auto& row : h5test::read_oracle(h5test::fixture(kAttributesScript, "attributes_oracle.txt"))) {
    by_object[{row[1], row[2]}].push_back(row);
  }
  // Also guards against an empty oracle, with which the loop below would pass without checking
  // anything.
  ASSERT_EQ(by_object.size(), 6u);
  for (const auto& [where, rows] : by_object) {
    auto file = open_file(h5test::fixture(kAttributesScript, where.first));
    ASSERT_TRUE(file);
    auto attrs = object_at(file, where.second).attributes();
    ASSERT_TRUE(attrs.ok()) << where.second << ": " << attrs.error().message();
    EXPECT_EQ(attrs->size(), rows.size()) << where.first << " " << where.second;
    for (const auto& row : rows) {
      const std::string name = h5test::unhex_text(row[3]);
      const std::string ctx = where.first + " " + where.second + " " + name;
      auto it = std::find_if(attrs->begin(), attrs->end(), [&](const auto& a) { return a.name == name; });
      ASSERT_NE(it, attrs->end()) << ctx;
      EXPECT_EQ(shape_text(it->shape), row[5]) << ctx;
      const std::string& form = row[4];
      // A row may end before the value column, which then counts as an empty value.
      const std::string value = row.size() > 6 ? row[6] : "";
      if (form == "bytes") {
        EXPECT_EQ(it->data, h5test::unhex(value)) << ctx;
      } else if (form == "str") {
        auto text = read_string(*it);
        ASSERT_TRUE(text.ok()) << ctx << ": " << text.error().message();
        EXPECT_EQ(*text, h5test::unhex_text(value)) << ctx;
      } else {
        // A list of variable-length strings keeps its references, 16 bytes per element.
        const auto want = h5test::split(value, ',');
        // Checked before slicing, because subspan past the end is undefined. Element i occupies
        // bytes 16*i to 16*i+15, so the third one starts at byte 32.
        ASSERT_EQ(it->data.size(), 16 * want.size()) << ctx;
        for (size_t i = 0; i < want.size(); ++i) {
          auto s = read_vlen_element(std::span<const uint8_t>(it->data).subspan(16 * i, 16), *file->storage,
                                     file->offset_size(), file->length_size());
          ASSERT_TRUE(s.has_value()) << ctx << " element " << i;
          EXPECT_EQ(std::string(s->begin(), s->end()), h5test::unhex_text(want[i])) << ctx << " element " << i;
        }
      }
    }
  }
}

TEST(Attributes, DenseAttributesInNameIndexOrder) {
  auto file = open_file(h5test::fixture(kAttributesScript, "attrs.h5"));
  for (const char* g : {"/dense_both", "/dense_names"}) {
    auto attrs = object_at(file, g).attributes();
    ASSERT_TRUE(attrs.ok());
    std::vector<uint32_t> hashes;
    // The name index is ordered by the lookup3 hash of each name, not alphabetically, so the
    // listing should come out with hashes that never decrease.
    for (const auto& a : *attrs) hashes.push_back(lookup3_hash(reinterpret_cast<const uint8_t*>(a.name.data()), a.name.size()));
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end())) << g;
  }
  // The 40000-byte attribute lives outside the managed blocks of the heap.
  auto dense = object_at(file, "/dense_both").attributes();
  auto huge = std::find_if(dense->begin(), dense->end(), [](const auto& a) { return a.name == "huge"; });
  ASSERT_NE(huge, dense->end());
  EXPECT_EQ(huge->data.size(), 40000u);
  // 40000 bytes over 5000 elements means 8 bytes per element.
  EXPECT_EQ(huge->element_count(), 5000u);
}

TEST(Attributes, DamagedNameIndexFallsBackToTheCreationOrderIndex) {
  const std::string src = h5test::fixture(kAttributesScript, "attrs.h5");
  auto file = open_file(src);
  Group g = object_at(file, "/dense_both");
  auto header = file->object_header(g.address);
  ASSERT_TRUE(header.ok());
  const AttributeInfo* info = (*header)->first<AttributeInfo>();
  ASSERT_NE(info, nullptr);
  // The fallback needs this second index, which is present only when creation order is indexed for
  // the object.
  ASSERT_TRUE(info->creation_order_index_address.has_value());
  auto bytes = h5test::read_bytes(src);
  bytes.at(info->name_index_address) = 'X';  // the name index's "BTHD" signature
  auto damaged = open_file(h5test::write_bytes("attrs_damaged.h5", bytes));
  // The group is rebuilt with the same addresses but the damaged file, since a Group reads through
  // the file it carries.
  auto attrs = Group{g.path, damaged, g.address, g.root_address}.attributes();
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  ASSERT_EQ(attrs->size(), 42u);
  // The numbers run downwards, from attr_39 at i = 0 to attr_00 at i = 39, so this order matches
  // neither an alphabetical listing nor a forward count. With "huge" and "long_text" after them,
  // the total is 42.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ((*attrs)[i].name, fmt::format("attr_{:02d}", 39 - i));
  EXPECT_EQ((*attrs)[40].name, "huge");
  EXPECT_EQ((*attrs)[41].name, "long_text");
}

// Dense attribute storage whose index or heap is damaged fails the listing with the damage: an attribute
// passed over would read as absent (a netCDF variable without its DIMENSION_LIST, a tape without DX).
TEST(Attributes, DamagedDenseStorageIsReportedNotPassedOver) {
  const std::string src = h5test::fixture(kAttributesScript, "attrs.h5");
  auto file = open_file(src);
  const auto bytes = h5test::read_bytes(src);
  // Reads a little-endian 64-bit address by starting at the highest byte and shifting: bytes 40 10
  // followed by six zeros give 0x1040.
  auto u64_at = [&](uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes.at(at + i);
    return v;
  };
  struct Case {
    const char* what;
    const char* group;
    std::function<std::vector<uint64_t>(const AttributeInfo&)> flips;  // the bytes flipped
    std::string message;                                               // the start of the listing's error
  };
  // The 8 bytes at offset 16 of a version 2 B-tree header hold the root node's address. A node
  // starts with 6 bytes of signature, version and type, so root + 8 falls inside its first record
  // and breaks the node's checksum. A lost signature is survivable when the other index is intact,
  // as the test above shows, but a bad record is reported even then. When both indexes are
  // damaged, the error comes from the creation-order one.
  const Case cases[] = {
      // The creation-order index would list them all: the damage must not hide behind it.
      {"a record of the name index, under its checksum", "/dense_both",
       [&](const AttributeInfo& info) { return std::vector<uint64_t>{u64_at(info.name_index_address + 16) + 8}; },
       "attribute name index: checksum mismatch: expected 0x"},
      {"the name index's signature, no other index", "/dense_names",
       [&](const AttributeInfo& info) { return std::vector<uint64_t>{info.name_index_address}; },
       "attribute name index: "},
      {"the name index's signature and a record of the creation-order index", "/dense_both",
       [&](const AttributeInfo& info) {
         return std::vector<uint64_t>{info.name_index_address, u64_at(*info.creation_order_index_address + 16) + 8};
       },
       "attribute creation-order index: checksum mismatch: expected 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group g = object_at(file, c.group);
    auto header = file->object_header(g.address);
    ASSERT_TRUE(header.ok());
    const AttributeInfo* info = (*header)->first<AttributeInfo>();
    ASSERT_NE(info, nullptr);
    // The intact file has to list without error first, so that a later failure can be put down to
    // the flipped bytes.
    auto whole = g.attributes();
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // A fresh copy for each case keeps the damage of one from carrying over into the next.
    auto damaged_bytes = bytes;
    // Flipping a bit changes the byte whatever it held, whereas storing a fixed value could leave
    // it as it was.
    for (const uint64_t at : c.flips(*info)) damaged_bytes.at(at) ^= 0x01;
    auto damaged = open_file(h5test::write_bytes("attrs_dense_damaged.h5", damaged_bytes));
    auto attrs = Group{g.path, damaged, g.address, g.root_address}.attributes();
    ASSERT_FALSE(attrs.ok()) << attrs->size() << " of " << whole->size() << " attributes";
    // Just the start is compared, because the checksum values that follow depend on the file's
    // contents.
    EXPECT_EQ(attrs.error().message().substr(0, std::string(c.message).size()), c.message) << attrs.error().message();
  }
}

TEST(Attributes, WrfLikeGlobalAttributes) {
  auto file = open_file(h5test::fixture(kAttributesScript, "wrf_like.nc"));
  auto attrs = root_group(file).attributes();
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  EXPECT_GE(attrs->size(), 152u);
  std::map<std::string, const ResolvedAttribute*> by_name;
  // The map points into the attrs list, so that list must stay alive and unchanged while the map
  // is used.
  for (const auto& a : *attrs) by_name[a.name] = &a;
  // Checked first because operator[] would insert a null pointer for a name that isn't there.
  ASSERT_TRUE(by_name.count("TITLE"));
  // The leading space belongs to the value and must survive decoding.
  EXPECT_EQ(*read_string(*by_name["TITLE"]), " OUTPUT FROM WRF V4.4 MODEL");
  EXPECT_EQ(*read_string(*by_name["ATTR_S_149"]), "text value 149");
  const auto* f = by_name.at("ATTR_F_001");
  ASSERT_EQ(f->data.size(), 4u);
  float v;
  // Copying the bytes avoids reading a float through a pointer that may be misaligned; the size
  // was checked just before.
  std::memcpy(&v, f->data.data(), 4);
  EXPECT_EQ(v, 0.5f);
  const auto* i = by_name.at("ATTR_I_000");
  int32_t n;
  std::memcpy(&n, i->data.data(), 4);
  EXPECT_EQ(n, -75);
  EXPECT_TRUE(read_string(*i).error().kind() == Hdf5Error::Kind::TypeMismatch);
}

}  // namespace
}  // namespace hdf5
