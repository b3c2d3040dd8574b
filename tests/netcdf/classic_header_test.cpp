// The classic header parser on hand-built headers: every failure text, the edge cases of the layout and
// the bounds that keep a small header from turning into a huge in-memory copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcdf/classic/header.h"
#include "tests/netcdf/fixtures.h"

namespace {

using netcdf::ClassicFile;
using netcdf::NcError;
using netcdf::NcFormat;
using netcdf::NcType;
using netcdf::NcVariable;
using netcdf::classic::FileBytes;
using netcdf::classic::parse_classic_header;
using nctest::HeaderBuilder;

// Each test here builds header bytes by hand with HeaderBuilder, runs them through
// parse_classic_header and compares the exact error text or the resulting ClassicFile. Most cases
// repeat for versions 1, 2 and 5, because the width of counts and of data offsets depends on the
// version. parse and parse_error wrap the call, with_dim supplies a common prefix and eof composes
// the text expected when the bytes run out. The last test leaves the parser aside and gives
// classic_record_size variables assembled by record_var.
NcFormat format_of(int version) {
  return version == 1 ? NcFormat::Classic : version == 2 ? NcFormat::Offset64 : NcFormat::Cdf5;
}

// The format comes from the argument and not from the magic bytes, so a caller must pass the same
// version here as it gave to HeaderBuilder.
common::Result<ClassicFile, NcError> parse(int version, std::vector<uint8_t> bytes) {
  return parse_classic_header(FileBytes::owned(std::move(bytes)), format_of(version));
}

// A header that parses against expectation yields "<parsed>", so the caller's comparison fails
// with a readable text instead of asking a good result for its error. The kind is checked with
// EXPECT, so a wrong kind still lets the message be compared.
std::string parse_error(int version, std::vector<uint8_t> bytes) {
  auto r = parse(version, std::move(bytes));
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind(), NcError::Kind::InvalidData);
  return r.error().message();
}

// magic, numrecs, one dimension "x" of length 2, no attributes: the prefix of most cases.
HeaderBuilder with_dim(int v) {
  // The builder is returned unfinished, right after the absent attribute list, so whatever a
  // caller appends is read as the variable list. The only valid dimension index in it is 0.
  HeaderBuilder b(v);
  b.magic().size(0).u32(0x0A).size(1).name("x").size(2).absent();
  return b;
}

// The offset is where the failing read starts, not where the bytes end, and need is the full size
// of that read. With only "CDF" present, the 4-byte magic fails at offset 0 with need 4 and have
// 3.
std::string eof(size_t offset, uint64_t need, uint64_t have) {
  return "invalid data: unexpected end of header at offset " + std::to_string(offset) + ": need " +
         std::to_string(need) + " bytes, have " + std::to_string(have);
}

TEST(ClassicHeader, FailureTexts) {
  for (int v : {1, 2, 5}) {
    SCOPED_TRACE("version " + std::to_string(v));
    // Tags and type codes stay 4 bytes wide in each version, so cases that cut those do not use w.
    const uint64_t w = v == 5 ? 8 : 4;  // width of counts and lengths
    struct Case {
      std::string what;
      std::vector<uint8_t> bytes;
      std::string message;
    };
    std::vector<Case> cases;

    cases.push_back({"three bytes", {'C', 'D', 'F'}, eof(0, 4, 3)});
    // The record count follows the 4-byte magic directly, hence offset 4 and the width of a count.
    cases.push_back({"magic only", HeaderBuilder(v).magic().bytes(), eof(4, w, 0)});
    {
      auto b = HeaderBuilder(v).magic().size(0);
      // pos() is taken at the end of what was built, so the next read finds 0 bytes there.
      cases.push_back({"no dim_list tag", b.bytes(), eof(b.pos(), 4, 0)});
    }
    cases.push_back({"dim_list tag of a var_list", HeaderBuilder(v).magic().size(0).u32(0x0B).size(0).bytes(),
                     "invalid data: expected NC_DIMENSION tag (0x0000000A), got 0x0000000B"});
    cases.push_back({"attribute tag", HeaderBuilder(v).magic().size(0).absent().u32(0xDEADBEEF).size(0).bytes(),
                     "invalid data: expected NC_ATTRIBUTE tag (0x0000000C), got 0xDEADBEEF"});
    cases.push_back({"var_list tag", with_dim(v).u32(0x0C).size(0).bytes(),
                     "invalid data: expected NC_VARIABLE tag (0x0000000B), got 0x0000000C"});
    {
      // A count far beyond the header ends at the first entry that does not fit.
      auto b = HeaderBuilder(v).magic().size(0).u32(0x0A).size(0xFFFFFFFF);
      cases.push_back({"huge dimension count", b.bytes(), eof(b.pos(), w, 0)});
    }
    {
      // The length and the characters are written separately so that the length can promise more
      // than follows: 5 announced, 4 present. The position is saved before the characters because
      // the error points at their start.
      auto b = HeaderBuilder(v).magic().size(0).u32(0x0A).size(1).size(5);
      const size_t at = b.pos();
      b.raw({'a', 'b', 'c', 'd'});
      cases.push_back({"name cut short", b.bytes(), eof(at, 5, 4)});
    }
    {
      // A 5-byte name is padded to 8, so 3 more bytes are due and 1 is there. The padding is a
      // read of its own, which is why the error offset lies after the name and not at its start.
      auto b = HeaderBuilder(v).magic().size(0).u32(0x0A).size(1).size(5).raw({'a', 'b', 'c', 'd', 'e'});
      const size_t at = b.pos();
      b.u8(0);
      cases.push_back({"name padding cut short", b.bytes(), eof(at, 3, 1)});
    }
    // 0xFF cannot occur in UTF-8, so the bad sequence is 1 byte long at index 1. The fourth raw
    // byte is padding for the 3-byte name.
    cases.push_back({"invalid UTF-8 name",
                     HeaderBuilder(v).magic().size(0).u32(0x0A).size(1).size(3).raw({'a', 0xFF, 'b', 0}).size(1).bytes(),
                     "invalid data: invalid UTF-8 name: invalid utf-8 sequence of 1 bytes from index 1"});
    // 0xE2 opens a three-byte sequence, but the name's length of 4 ends it after two. The text
    // therefore says incomplete and names index 2, where the sequence starts.
    cases.push_back({"incomplete UTF-8 name",
                     HeaderBuilder(v).magic().size(0).u32(0x0A).size(1).size(4).raw({'a', 'b', 0xE2, 0x82}).size(1).bytes(),
                     "invalid data: invalid UTF-8 name: incomplete utf-8 byte sequence from index 2"});
    // The two codes just outside the accepted range of 1 to 11.
    for (uint32_t code : {0u, 12u}) {
      cases.push_back({"attribute type " + std::to_string(code),
                       HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("a").u32(code).size(1).bytes(),
                       "invalid data: unknown NC type code " + std::to_string(code)});
      // With nelems cut off, the end of the header is reported first.
      auto b = HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("a").u32(code);
      cases.push_back({"attribute type before a cut nelems", b.bytes(), eof(b.pos(), w, 0)});
    }
    {
      // A char value is read as one run, so the error asks for the full 10 bytes from the first
      // character, not for the 4 that are lacking.
      auto b = HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("c").u32(2).size(10);
      const size_t at = b.pos();
      b.raw({'1', '2', '3', '4', '5', '6'});
      cases.push_back({"char run cut short", b.bytes(), eof(at, 10, 6)});
    }
    {
      // Attribute values are padded to 4 bytes as names are: 5 bytes need 3 more, and 2 are
      // present.
      auto b = HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("c").u32(1).size(5).raw({1, 2, 3, 4, 5});
      const size_t at = b.pos();
      b.u8(0).u8(0);
      cases.push_back({"byte run padding cut short", b.bytes(), eof(at, 3, 2)});
    }
    {
      // Three shorts take 6 bytes, which leaves 2 bytes of padding to be read even though no value
      // is missing.
      auto b = HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("s").u32(3).size(3).u16(1).u16(2).u16(3);
      const size_t at = b.pos();
      cases.push_back({"short padding missing", b.bytes(), eof(at, 2, 0)});
    }
    {
      // Unlike a char run, doubles are reported one element at a time. The first is whole, so the
      // error starts at the second, with need 8 and have 4.
      auto b = HeaderBuilder(v).magic().size(0).absent().u32(0x0C).size(1).name("d").u32(6).size(2).u64(0);
      const size_t at = b.pos();
      b.u32(0);
      cases.push_back({"second double cut short", b.bytes(), eof(at, 8, 4)});
    }
    // The variable lists indexes 0 and 1 while only index 0 exists. The header stops right after
    // them, so this text also shows that indexes are checked before the variable's attribute list
    // is read.
    cases.push_back({"dimension index equal to the count",
                     with_dim(v).u32(0x0B).size(1).name("v").size(2).size(0).size(1).bytes(),
                     "invalid data: variable 'v' references dimension index 1 but only 1 dimensions exist"});
    cases.push_back({"variable type 13",
                     with_dim(v).u32(0x0B).size(1).name("v").size(1).size(0).absent().u32(13).size(8).offset(0).bytes(),
                     "invalid data: unknown NC type code 13"});
    {
      auto b = with_dim(v).u32(0x0B).size(1).name("v").size(1).size(0).absent().u32(5).size(8);
      // The data offset is 8 bytes wide already in version 2, where counts are still 4, so w
      // cannot be used here.
      cases.push_back({"begin cut off", b.bytes(), eof(b.pos(), v == 1 ? 4 : 8, 0)});
    }
    {
      // dims: x (2), Time (unlimited); variable (x, Time) puts the record dimension second.
      auto b = HeaderBuilder(v).magic().size(4).u32(0x0A).size(2).name("x").size(2).name("Time").size(0).absent();
      // Index 0 is x and index 1 is Time, whose length of 0 marks it as unlimited. The rest of the
      // entry is complete, so the order of the dimensions is the only thing left to refuse.
      b.u32(0x0B).size(1).name("bad").size(2).size(0).size(1).absent().u32(5).size(8).offset(0);
      cases.push_back({"unlimited dimension not first", b.bytes(),
                       "invalid data: variable 'bad' uses unlimited dimension 'Time' at position 1; only the first "
                       "dimension may be unlimited"});
    }
    for (const auto& c : cases) EXPECT_EQ(parse_error(v, c.bytes), c.message) << c.what;
  }
}

TEST(ClassicHeader, ParsesEveryFieldInPlace) {
  for (int v : {1, 2, 5}) {
    SCOPED_TRACE("version " + std::to_string(v));
    HeaderBuilder b(v);
    b.magic().size(3);
    // Name lengths 4, 5 and 8 cover padding of 0, 3 and 0 bytes. A parser that skipped too much or
    // too little would misread the field that follows.
    b.u32(0x0A).size(3).name("Time").size(0).name("abcde").size(2).name("eightchr").size(4);
    b.u32(0x0C).size(5);
    // The two zeros count as part of the value here, since the length is 4, and the expected text
    // "Hi" shows that trailing NULs are dropped.
    b.name("hi").u32(2).size(4).raw({'H', 'i', 0, 0});
    // With length 3 the last zero is padding, while the zero between the letters belongs to the
    // text and has to survive.
    b.name("inner").u32(2).size(3).raw({'a', 0, 'b', 0});
    // Attribute text is treated more leniently than names: the invalid 0xFF becomes the
    // replacement character U+FFFD, bytes EF BF BD, instead of failing the parse.
    b.name("bad").u32(2).size(2).raw({'x', 0xFF, 0, 0});
    // The fourth u16 is padding. 0xFFFF must come back as -1 from this signed type, while the same
    // bits in the unsigned attribute below stay 65535.
    b.name("s3").u32(3).size(3).u16(0xFFFF).u16(2).u16(3).u16(0);
    b.name("s2").u32(8).size(2).u16(65535).u16(1);
    b.u32(0x0B).size(2);
    // Time and eightchr give 4 floats, or 16 bytes, per record, yet the size written is 32. The
    // test expects 32 in record_size, so that field carries the header's number and not one
    // computed from the shape.
    b.name("T2").size(2).size(0).size(2).absent().u32(5).size(32).offset(1000);
    b.name("fixed").size(1).size(1).u32(0x0C).size(1).name("units").u32(2).size(1).raw({'K', 0, 0, 0}).u32(6).size(16).offset(2000);
    auto r = parse(v, b.bytes());
    ASSERT_TRUE(r) << r.error().message();
    const ClassicFile& f = r.value();
    EXPECT_EQ(f.numrecs, 3u);
    EXPECT_EQ(f.format, format_of(v));
    EXPECT_EQ(f.root.name, "/");
    ASSERT_EQ(f.root.dimensions.size(), 3u);
    EXPECT_EQ(f.root.dimensions[0].name, "Time");
    EXPECT_EQ(f.root.dimensions[0].len, 3u);  // numrecs written into the root list
    EXPECT_TRUE(f.root.dimensions[0].is_unlimited);
    EXPECT_EQ(f.root.dimensions[1].name, "abcde");
    EXPECT_EQ(f.root.dimensions[2].name, "eightchr");
    EXPECT_EQ(f.root.dimensions[2].len, 4u);

    ASSERT_EQ(f.root.attributes.size(), 5u);
    EXPECT_EQ(*f.root.attributes[0].value.as_text(), "Hi");
    // The explicit length is needed because a plain literal would end at the embedded NUL.
    EXPECT_EQ(*f.root.attributes[1].value.as_text(), std::string("a\0b", 3));
    EXPECT_EQ(*f.root.attributes[2].value.as_text(), "x\xEF\xBF\xBD");
    EXPECT_EQ(f.root.attributes[3].value.data, netcdf::NcAttributeValue::Data(std::vector<int16_t>{-1, 2, 3}));
    EXPECT_EQ(f.root.attributes[4].value.data, netcdf::NcAttributeValue::Data(std::vector<uint16_t>{65535, 1}));

    ASSERT_EQ(f.root.variables.size(), 2u);
    const NcVariable& t2 = f.root.variables[0];
    EXPECT_EQ(t2.name, "T2");
    ASSERT_EQ(t2.dimensions.size(), 2u);
    EXPECT_EQ(t2.dimensions[0].len, 3u);  // and into every variable's copy
    EXPECT_EQ(t2.dimensions[1].name, "eightchr");
    EXPECT_TRUE(t2.is_record);
    EXPECT_EQ(t2.record_size, 32u);
    // The header's size lands in record_size for a record variable and in data_size for a fixed
    // one, and the other field stays 0.
    EXPECT_EQ(t2.data_size, 0u);
    EXPECT_EQ(t2.data_offset, 1000u);
    EXPECT_EQ(t2.dtype, NcType(NcType::Kind::Float));
    const NcVariable& fixed = f.root.variables[1];
    EXPECT_FALSE(fixed.is_record);
    EXPECT_EQ(fixed.data_size, 16u);
    EXPECT_EQ(fixed.record_size, 0u);
    EXPECT_EQ(fixed.data_offset, 2000u);
    ASSERT_EQ(fixed.attributes.size(), 1u);
    EXPECT_EQ(*fixed.attributes[0].value.as_text(), "K");
  }
}

TEST(ClassicHeader, Cdf5AttributeTypes) {
  HeaderBuilder b(5);
  b.magic().size(0).absent().u32(0x0C).size(8);
  // 200 does not fit a signed byte, so reading this type as signed would give -56. Two values
  // leave two bytes of padding.
  b.name("ub").u32(7).size(2).raw({200, 7, 0, 0});
  b.name("b").u32(1).size(1).raw({0xFF, 0, 0, 0});
  // The same bits serve the signed and the unsigned type: -2 here and 4294967294 in the next
  // attribute.
  b.name("i").u32(4).size(1).u32(0xFFFFFFFE);
  b.name("u").u32(9).size(1).u32(0xFFFFFFFE);
  b.name("f").u32(5).size(1).u32(0x3FC00000);
  // Sign bit set, exponent 0x400 for a factor of 2 and a fraction of 0.25 make -(1.25 * 2) = -2.5.
  b.name("d").u32(6).size(1).u64(0xC004000000000000ull);
  b.name("i8").u32(10).size(1).u64(0xFFFFFFFFFFFFFFFFull);
  b.name("u8").u32(11).size(1).u64(0xFFFFFFFFFFFFFFFFull);
  b.absent();
  auto r = parse(5, b.bytes());
  ASSERT_TRUE(r) << r.error().message();
  using D = netcdf::NcAttributeValue::Data;
  const auto& a = r.value().root.attributes;
  ASSERT_EQ(a.size(), 8u);
  // The expected side is built from a typed vector, so the stored element type is compared along
  // with the values.
  EXPECT_EQ(a[0].value.data, D(std::vector<uint8_t>{200, 7}));
  EXPECT_EQ(a[1].value.data, D(std::vector<int8_t>{-1}));
  EXPECT_EQ(a[2].value.data, D(std::vector<int32_t>{-2}));
  EXPECT_EQ(a[3].value.data, D(std::vector<uint32_t>{4294967294u}));
  EXPECT_EQ(a[4].value.data, D(std::vector<float>{1.5f}));
  EXPECT_EQ(a[5].value.data, D(std::vector<double>{-2.5}));
  EXPECT_EQ(a[6].value.data, D(std::vector<int64_t>{-1}));
  EXPECT_EQ(a[7].value.data, D(std::vector<uint64_t>{UINT64_MAX}));
}

TEST(ClassicHeader, StreamingRecordCount) {
  for (int v : {1, 2}) {
    HeaderBuilder b(v);
    b.magic().size(0xFFFFFFFF).u32(0x0A).size(1).name("Time").size(0).absent();
    b.u32(0x0B).size(1).name("t").size(1).size(0).absent().u32(5).size(4).offset(100);
    auto r = parse(v, b.bytes());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().numrecs, 0u);
    // A streaming count is stored as 0, so this flag is the only thing that tells it from a file
    // that really has no records.
    EXPECT_TRUE(r.value().streaming_numrecs);
    EXPECT_EQ(r.value().root.dimensions[0].len, 0u);
    EXPECT_EQ(r.value().root.variables[0].dimensions[0].len, 0u);
  }
  // CDF-5's streaming value is all ones of its 8 bytes; a count of all ones in the low 4 bytes is a count.
  for (const uint64_t n : {UINT64_MAX, uint64_t{0xFFFFFFFF}}) {
    HeaderBuilder b(5);
    b.magic().size(n).u32(0x0A).size(1).name("Time").size(0).absent().absent();
    auto r = parse(5, b.bytes());
    ASSERT_TRUE(r) << r.error().message();
    const bool streaming = n == UINT64_MAX;
    EXPECT_EQ(r.value().numrecs, streaming ? 0 : n);
    EXPECT_EQ(r.value().streaming_numrecs, streaming);
    EXPECT_EQ(r.value().root.dimensions[0].len, streaming ? 0 : n);
  }
}

TEST(ClassicHeader, AbsentListsIgnoreTheirCount) {
  for (int v : {1, 2, 5}) {
    HeaderBuilder b(v);
    // A zero tag means an absent list whatever count follows. No entries are written after the
    // counts, so a parser that believed one of them would run into the end of the header.
    b.magic().size(0).u32(0).size(7).u32(0).size(9).u32(0).size(1234);
    auto r = parse(v, b.bytes());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r.value().root.dimensions.empty());
    EXPECT_TRUE(r.value().root.attributes.empty());
    EXPECT_TRUE(r.value().root.variables.empty());
  }
}

TEST(ClassicHeader, DimensionCopiesAreBoundedByTheHeader) {
  // One dimension with a 1 MiB name referenced a few hundred times: each variable would copy the name.
  // Unbounded, headers of this shape expand a few megabytes into hundreds of gigabytes.
  HeaderBuilder b(1);
  // The name is stored once, about 1 MiB, but 500 references would copy it into about 500 MiB of
  // dimension records.
  b.magic().size(0).u32(0x0A).size(1).name(std::string(1 << 20, 'd')).size(4).absent();
  b.u32(0x0B).size(1).name("v").size(500);
  for (int i = 0; i < 500; ++i) b.size(0);
  b.absent().u32(5).size(16).offset(0);
  auto r = parse(1, b.bytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NcError::Kind::InvalidData);
  // Only the start of the text is matched, so the limit itself can change without touching this
  // test.
  EXPECT_NE(r.error().message().find("variable 'v' dimension records need more than"), std::string::npos)
      << r.error().message();

  // The same dimension referenced a handful of times is fine.
  HeaderBuilder ok(1);
  ok.magic().size(0).u32(0x0A).size(1).name(std::string(1 << 20, 'd')).size(4).absent();
  // Three copies of the name come to about 3 MiB, within the bound. The size of 256 fits the
  // shape: 4 * 4 * 4 floats of 4 bytes.
  ok.u32(0x0B).size(1).name("v").size(3).size(0).size(0).size(0).absent().u32(5).size(256).offset(0);
  auto good = parse(1, ok.bytes());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good.value().root.variables[0].dimensions.size(), 3u);
}

// lens includes the record dimension, and vsize goes into record_size untouched, so a case can
// give a size that disagrees with the shape. unlimited_at can also place the record dimension
// second, which the parser would refuse.
NcVariable record_var(NcType::Kind k, std::vector<uint64_t> lens, uint64_t vsize, size_t unlimited_at = 0) {
  NcVariable v;
  v.dtype = NcType(k);
  for (size_t i = 0; i < lens.size(); ++i) {
    v.dimensions.push_back({i == unlimited_at ? "Time" : "d" + std::to_string(i), lens[i], i == unlimited_at});
  }
  v.is_record = true;
  v.record_size = vsize;
  return v;
}

TEST(ClassicHeader, RecordStride) {
  using netcdf::classic::classic_record_size;
  NcVariable fixed;
  fixed.dtype = NcType(NcType::Kind::Double);
  // Fixed data is not part of a record, so these 800 bytes must not show up in a stride.
  fixed.data_size = 800;
  struct Case {
    std::string what;
    std::vector<NcVariable> vars;
    // No value stands for the overflow error.
    std::optional<uint64_t> stride;
  };
  // A lone record variable uses its shape and ignores vsize: 3 shorts make 6, though 8 is given.
  // With two, each vsize is rounded up to a multiple of 4 and added: 6 becomes 8, and 8 + 8 = 16.
  // The overflow cases hit one step each: 2^62 * 8 in the product, UINT64_MAX in the rounding, and
  // 2^63 + 2^63 in the sum.
  const std::vector<Case> cases = {
      {"no record variable", {fixed}, 0},
      {"one short (Time, 3): unpadded", {fixed, record_var(NcType::Kind::Short, {5, 3}, 8)}, 6},
      {"one variable of only the record dimension", {record_var(NcType::Kind::Byte, {5}, 4)}, 1},
      {"two shorts of vsize 6: padded", {record_var(NcType::Kind::Short, {5, 3}, 6), record_var(NcType::Kind::Short, {5, 3}, 6)}, 16},
      // Whatever its position, the first dimension is the one left out.
      {"unlimited in second place still counts", {record_var(NcType::Kind::Int, {2, 5}, 8, 1)}, 20},
      {"lone stride overflows", {record_var(NcType::Kind::Double, {1, 1ull << 62}, 0)}, std::nullopt},
      {"padding overflows", {record_var(NcType::Kind::Byte, {1, 1}, UINT64_MAX), record_var(NcType::Kind::Byte, {1, 1}, 4)}, std::nullopt},
      {"sum overflows", {record_var(NcType::Kind::Byte, {1, 1}, 1ull << 63), record_var(NcType::Kind::Byte, {1, 1}, 1ull << 63)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = classic_record_size(c.vars);
    if (c.stride) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r.value(), *c.stride) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), "invalid data: record stride overflows u64") << c.what;
    }
  }
}

}  // namespace
