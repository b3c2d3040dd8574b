// Attribute values decoded by their HDF5 datatype, on attributes made here byte by byte: byte orders,
// short data, null dataspaces, fixed and variable-length strings, counts the data cannot hold, and the
// refusal texts of datatypes without a NetCDF attribute form.
#include "netcdf/nc4/attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf5/object/attribute_api.h"
#include "hdf5/file/file.h"
#include "netcdf/classic/header.h"
#include "tests/netcdf/nc4/nc4_fixtures.h"

namespace {

using hdf5::ByteOrder;
using hdf5::Datatype;
using hdf5::ResolvedAttribute;
using netcdf::NcAttributeValue;

Datatype fixed(uint8_t size, bool is_signed, ByteOrder order = ByteOrder::LittleEndian) {
  return Datatype::FixedPoint{size, is_signed, order};
}
// n is the byte width of one element, not a count of strings; the number of strings comes from the
// attribute's shape and data.
Datatype fixed_string(uint32_t n) {
  return Datatype::String{hdf5::StringSize::Fixed(n), hdf5::StringEncoding::Ascii, hdf5::StringPadding::NullPad};
}

// Builds an attribute named x, the name the expected messages quote. An empty shape is a scalar,
// one element. The data is the raw stored bytes in the byte order the type states, and it need not
// agree with the shape, which is how the malformed cases are made.
ResolvedAttribute attr(std::vector<uint64_t> shape, std::vector<uint8_t> data, Datatype type) {
  return ResolvedAttribute{"x", std::move(shape), std::move(data), std::move(type)};
}

// Converting takes an open HDF5 file besides the attributes, so SetUp opens a fixture file before
// each test. The attributes under test are made in memory, not read from that file.
class Nc4Attributes : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so convert does not dereference an
  // empty file_.
  void SetUp() override {
    auto h = hdf5::Hdf5File::open(nc4test::fixture("h5_read.h5"));
    ASSERT_TRUE(h) << h.error().message();
    file_ = std::move(h).value();
  }
  // The attributes converted, or the conversion's failure; an attribute left out fails the same way here,
  // with its fault text, as the read that asks for the owner's attributes does.
  common::Result<std::vector<netcdf::NcAttribute>, netcdf::NcError> convert(const ResolvedAttribute& a) {
    auto r = netcdf::nc4::convert_attributes(std::vector<ResolvedAttribute>{a}, *file_, "T2");
    if (!r) return common::err(std::move(r).error());
    // An attribute the view does not carry leaves the conversion successful, with the attribute
    // missing and the reason in fault; without this check it would look like an empty success.
    if (!r.value().fault.empty()) return common::err(netcdf::NcError::InvalidData(r.value().fault));
    return std::move(r.value().attributes);
  }
  std::shared_ptr<hdf5::Hdf5File> file_;
};

TEST_F(Nc4Attributes, Values) {
  struct Case {
    std::string what;
    ResolvedAttribute in;
    NcAttributeValue want;
  };
  // Big-endian 01 2C is 300; 00 00 C0 3F read little-endian is 0x3FC00000, 1.5f, and the four
  // bytes after the second float are ignored. Fixed strings take what is there: 3 declared with 6
  // bytes at width 3 give two strings, and 2 declared with 4 bytes give "ab" and a short "c". A
  // scalar yields a plain string, a list yields Strings.
  const std::vector<Case> cases = {
      {"scalar big-endian i16", attr({}, {0x01, 0x2C}, fixed(2, true, ByteOrder::BigEndian)),
       {std::vector<int16_t>{300}}},
      {"three u8", attr({3}, {1, 2, 255}, fixed(1, false)), {std::vector<uint8_t>{1, 2, 255}}},
      {"f32 with extra bytes ignored",
       attr({2}, {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0xC1, 1, 2, 3, 4}, Datatype::FloatingPoint{4, ByteOrder::LittleEndian}),
       {std::vector<float>{1.5f, -10.0f}}},
      {"null dataspace", attr({0}, {}, fixed(4, true)), {std::vector<int32_t>{}}},
      {"u64", attr({1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, fixed(8, false)),
       {std::vector<uint64_t>{UINT64_MAX}}},
      {"one fixed string", attr({}, {'l', 'a', 't', 0, 0}, fixed_string(5)), {std::string("lat")}},
      {"two fixed strings", attr({2}, {'a', 'b', 0, 'c', 'd', 'e'}, fixed_string(3)),
       {NcAttributeValue::Strings{"ab", "cde"}}},
      {"three declared, two stored", attr({3}, {'a', 'b', 0, 'c', 'd', 'e'}, fixed_string(3)),
       {NcAttributeValue::Strings{"ab", "cde"}}},
      {"data ending inside an element", attr({2}, {'a', 'b', 0, 'c'}, fixed_string(3)),
       {NcAttributeValue::Strings{"ab", "c"}}},
      // A count no data could hold yields what the data holds, without reserving for the count.
      {"zero-width strings, huge count", attr({uint64_t{1} << 40}, {0, 0, 0}, fixed_string(0)),
       {NcAttributeValue::Strings{"", "", ""}}},
      {"no variable-length strings", attr({0}, {}, Datatype::VarLen{fixed(1, false)}), {NcAttributeValue::Strings{}}},
  };
  for (const Case& c : cases) {
    auto r = convert(c.in);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    ASSERT_EQ(r.value().size(), 1u) << c.what;
    EXPECT_EQ(r.value()[0].name, "x");
    EXPECT_TRUE(r.value()[0].value == c.want) << c.what << ": " << nc4test::attr_line(r.value()[0]);
  }
}

// Text bytes that are not UTF-8 (a Latin-1 degree sign) are taken as the classic reader takes a character
// attribute of the same bytes, in every text form netCDF-4 stores: each invalid sequence is U+FFFD.
TEST_F(Nc4Attributes, TextThatIsNotUtf8IsTakenAsClassicTakesIt) {
  // The literal is split because a hex escape takes in every hex digit that follows, and C is one.
  // The text is 9 bytes long.
  const std::string title = " T2 IN \xb0" "C";
  const std::vector<uint8_t> bytes(title.begin(), title.end());
  const std::string classic = netcdf::classic::char_bytes_to_string(bytes.data(), bytes.size());
  // The expected text comes from the classic reader itself; pinning it here keeps the cases below
  // from passing if both readers changed in the same way.
  ASSERT_EQ(classic, " T2 IN \xEF\xBF\xBD" "C");
  // Fills with NULs up to n bytes; n must be at least the 9 bytes of the title, since resize would
  // otherwise cut it.
  const auto padded = [&](size_t n) {
    std::vector<uint8_t> b = bytes;
    b.resize(n, 0);
    return b;
  };
  // These 18 bytes make two elements of width 9, so neither string has padding and the split
  // between them rests on the width alone.
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  const Datatype nul_terminated = Datatype::String{hdf5::StringSize::Fixed(16), hdf5::StringEncoding::Ascii,
                                                   hdf5::StringPadding::NullTerminate};
  const Datatype variable = Datatype::String{hdf5::StringSize::Variable(), hdf5::StringEncoding::Utf8,
                                             hdf5::StringPadding::NullTerminate};
  struct Case {
    std::string what;
    ResolvedAttribute in;
    NcAttributeValue want;
  };
  const std::vector<Case> cases = {
      {"netCDF-C's character attribute", attr({}, padded(16), nul_terminated), {classic}},
      {"a NUL-padded fixed string", attr({}, padded(12), fixed_string(12)), {classic}},
      {"a variable-length string, resolved", attr({}, bytes, variable), {classic}},
      {"a variable-length byte sequence, resolved", attr({}, bytes, Datatype::VarLen{fixed(1, false)}), {classic}},
      {"two fixed strings", attr({2}, twice, fixed_string(static_cast<uint32_t>(bytes.size()))),
       {NcAttributeValue::Strings{classic, classic}}},
  };
  for (const Case& c : cases) {
    auto r = convert(c.in);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    ASSERT_EQ(r.value().size(), 1u) << c.what;
    EXPECT_TRUE(r.value()[0].value == c.want) << c.what << ": " << nc4test::attr_line(r.value()[0]);
  }
}

// Two kinds of failure meet here. Data that does not fit its declaration fails the conversion with
// "could not be decoded"; a type the view does not carry sets fault, which convert turns into an
// error, and that text also names the owner, T2.
TEST_F(Nc4Attributes, Refusals) {
  const Datatype compound = Datatype::Compound{4, {{"a", 0, fixed(4, true)}}};
  const Datatype enumeration = Datatype::Enum{fixed(1, false), {}};
  const Datatype array = Datatype::Array{fixed(2, true), {2}};
  const Datatype opaque = Datatype::Opaque{4, "tag"};
  const Datatype reference = Datatype::Reference{8, hdf5::ReferenceType::Object};
  const Datatype bitfield = Datatype::Bitfield{1, ByteOrder::LittleEndian};
  const Datatype three = fixed(3, true);
  const Datatype half = Datatype::FloatingPoint{2, ByteOrder::LittleEndian};
  // Signedness decides: a variable-length sequence of unsigned bytes is read as text in the tests
  // above, while this signed one is refused.
  const Datatype signed_bytes = Datatype::VarLen{fixed(1, true)};
  struct Case {
    std::string what;
    ResolvedAttribute in;
    std::string message;
  };
  // The needed size is the end of the first element that does not fit, not the full size: 2^62 u32
  // values with 4 bytes stored report need 8, have 4. The full size, 2^62 * 4 = 2^64, would wrap
  // to 0 in 64 bits. Variable-length references take 16 bytes each, so two need 32. An empty
  // message marks a case that must succeed.
  std::vector<Case> cases = {
      {"two of three u8", attr({3}, {1, 2}, fixed(1, false)),
       "invalid data: attribute 'x' could not be decoded: invalid data: attribute data too short: need 3 bytes, have 2"},
      {"a count beyond the data", attr({uint64_t{1} << 62}, {1, 2, 3, 4}, fixed(4, false)),
       "invalid data: attribute 'x' could not be decoded: invalid data: attribute data too short: need 8 bytes, have 4"},
      {"a count that wraps to 0", attr({uint64_t{1} << 32, uint64_t{1} << 32}, {1}, fixed(4, false)), ""},
      {"unresolvable variable-length strings", attr({2}, std::vector<uint8_t>(32, 0x11), Datatype::VarLen{fixed(1, false)}),
       "invalid data: attribute 'x' could not be decoded: invalid data: variable-length string 0 cannot be resolved"},
      {"references too short", attr({2}, std::vector<uint8_t>(20, 0), Datatype::VarLen{fixed(1, false)}),
       "invalid data: attribute 'x' could not be decoded: invalid data: attribute data too short: need 32 bytes, have 20"},
  };
  // Worded by the type's class, never by the reader's record of the type.
  const std::vector<std::pair<Datatype, std::string>> not_carried = {
      {compound, "a compound attribute"},
      {enumeration, "an enum attribute"},
      {array, "an array attribute"},
      {opaque, "an opaque attribute"},
      {reference, "a reference attribute"},
      {bitfield, "a bitfield attribute"},
      {three, "a 3-byte integer attribute"},
      {half, "a 2-byte floating-point attribute"},
      {signed_bytes, "a variable-length sequence attribute"},
  };
  for (const auto& [t, words] : not_carried) {
    // Sixteen bytes are enough for one element of each of these types, so short data cannot be the
    // cause of the refusal.
    cases.push_back({t.debug_text(), attr({}, std::vector<uint8_t>(16, 0), t),
                     "invalid data: attribute 'x' of T2 is " + words + ", which the netCDF view does not carry"});
  }
  // The refusal comes from unreadable being set: shape {1} has no data here, yet no too-short
  // message is expected, and the text in unreadable does not reach the caller either.
  ResolvedAttribute committed = attr({1}, {}, fixed(8, true));
  committed.unreadable = "shared datatype/dataspace in attribute v3 is not supported";
  cases.push_back({"a committed type", committed,
                   "invalid data: attribute 'x' of T2 is an attribute of a committed (named) type, which the netCDF "
                   "view does not carry"});
  for (const Case& c : cases) {
    auto r = convert(c.in);
    if (c.message.empty()) {
      // The element count is taken modulo 2^64, as stored: 0 elements, an empty vector.
      ASSERT_TRUE(r) << c.what;
      EXPECT_TRUE(r.value()[0].value == NcAttributeValue{std::vector<uint32_t>{}}) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST_F(Nc4Attributes, HiddenOnesAreLeftOutAndTheFirstFailureEndsTheList) {
  // CLASS and _Netcdf4Dimid are dropped by name without setting a fault, and the other two keep
  // their order.
  std::vector<ResolvedAttribute> list = {
      {"CLASS", {}, {'D', 0}, fixed_string(2)},
      {"kept", {}, {7}, fixed(1, true)},
      {"_Netcdf4Dimid", {}, {0, 0, 0, 0}, fixed(4, true)},
      {"also", {1}, {9, 0}, fixed(2, false)},
  };
  auto r = netcdf::nc4::convert_attributes(list, *file_, "T2");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().attributes.size(), 2u);
  EXPECT_EQ(r.value().attributes[0].name, "kept");
  EXPECT_EQ(r.value().attributes[1].name, "also");
  EXPECT_EQ(r.value().fault, "");
  // Attributes the view does not carry are left out, the first of them said, and the others still read.
  std::vector<ResolvedAttribute> odd = list;
  // f16 stands ahead of three in the list, so the fault must name f16; the later one is dropped
  // without being mentioned.
  odd.insert(odd.begin() + 1, ResolvedAttribute{"f16", {}, {0, 0x3C}, Datatype::FloatingPoint{2, ByteOrder::LittleEndian}});
  odd.push_back(ResolvedAttribute{"three", {}, {1, 2, 3}, fixed(3, true)});
  auto left_out = netcdf::nc4::convert_attributes(odd, *file_, "the root group");
  ASSERT_TRUE(left_out) << left_out.error().message();
  ASSERT_EQ(left_out.value().attributes.size(), 2u);
  EXPECT_EQ(left_out.value().attributes[0].name, "kept");
  EXPECT_EQ(left_out.value().attributes[1].name, "also");
  EXPECT_EQ(left_out.value().fault,
            "attribute 'f16' of the root group is a 2-byte floating-point attribute, which the netCDF view does not "
            "carry");
  // Unlike a type the view does not carry, data too short for its shape (2 bytes declared, 1
  // stored) fails the whole call, even with readable attributes after it.
  list.insert(list.begin() + 1, ResolvedAttribute{"bad", {2}, {1}, fixed(1, false)});
  auto bad = netcdf::nc4::convert_attributes(list, *file_, "T2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid data: attribute 'bad' could not be decoded: invalid data: attribute data too short: need 2 bytes, "
            "have 1");
}

}  // namespace
