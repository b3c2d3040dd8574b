// HDF5 datatypes as NetCDF element types: every row of the mapping, nested types, and the failure texts
// (a nested fault is reported as itself, never wrapped by its enclosing type).
#include "netcdf/nc4/type_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf5/messages/datatype.h"

namespace {

using hdf5::ByteOrder;
using hdf5::Datatype;
using netcdf::NcCompoundField;
using netcdf::NcType;
using K = netcdf::NcType::Kind;

// The size is in bytes. Little-endian is the default, so a case that names an order is one that
// tests it.
Datatype fixed_type(uint8_t size, bool is_signed, ByteOrder order = ByteOrder::LittleEndian) {
  return Datatype::FixedPoint{size, is_signed, order};
}
Datatype floating(uint8_t size, ByteOrder order = ByteOrder::LittleEndian) {
  return Datatype::FloatingPoint{size, order};
}
// Encoding and padding stay the same for every string here; the cases differ in size alone.
Datatype string_of(hdf5::StringSize size) {
  return Datatype::String{size, hdf5::StringEncoding::Ascii, hdf5::StringPadding::NullTerminate};
}
Datatype vlen(Datatype base) { return Datatype::VarLen{std::move(base)}; }
// Each call builds an equal value, so the cases can use one as input and another for the text they
// expect.
Datatype object_ref() { return Datatype::Reference{8, hdf5::ReferenceType::Object}; }

// Compares whole NcType values, so nested element types, extents, member names and offsets have to
// match too, not just the outer kind.
TEST(Nc4TypeMapping, MapsEveryKind) {
  struct Case {
    std::string what;
    Datatype in;
    NcType want;
  };
  // Byte order leaves no trace in the result. Signedness decides for variable-length bytes:
  // unsigned ones become a String, signed ones stay a VLen of Byte. An enum becomes its base type
  // at any depth, so an enum of an enum over u8 ends as UByte. The compound keeps its size and
  // offsets: an 8-byte member at 0 and a 4-byte one at 8 make 12.
  const std::vector<Case> cases = {
      {"i8", fixed_type(1, true), NcType(K::Byte)},
      {"u8", fixed_type(1, false), NcType(K::UByte)},
      {"i16 big-endian", fixed_type(2, true, ByteOrder::BigEndian), NcType(K::Short)},
      {"u16", fixed_type(2, false), NcType(K::UShort)},
      {"i32", fixed_type(4, true), NcType(K::Int)},
      {"u32", fixed_type(4, false), NcType(K::UInt)},
      {"i64", fixed_type(8, true), NcType(K::Int64)},
      {"u64", fixed_type(8, false), NcType(K::UInt64)},
      {"f32", floating(4), NcType(K::Float)},
      {"f64 big-endian", floating(8, ByteOrder::BigEndian), NcType(K::Double)},
      {"one-byte fixed string, a netCDF-4 char variable", string_of(hdf5::StringSize::Fixed(1)), NcType(K::String)},
      {"variable string", string_of(hdf5::StringSize::Variable()), NcType(K::String)},
      {"vlen of unsigned bytes", vlen(fixed_type(1, false)), NcType(K::String)},
      {"vlen of signed bytes", vlen(fixed_type(1, true)), NcType::VLen(NcType(K::Byte))},
      {"vlen of f32", vlen(floating(4)), NcType::VLen(NcType(K::Float))},
      {"enum over i16", Datatype::Enum{fixed_type(2, true), {}}, NcType(K::Short)},
      {"enum of an enum", Datatype::Enum{Datatype(Datatype::Enum{fixed_type(1, false), {}}), {}}, NcType(K::UByte)},
      {"array", Datatype::Array{fixed_type(2, true), {3, 4}}, NcType::Array(NcType(K::Short), {3, 4})},
      {"time class", Datatype::Opaque{8, "HDF5_TIME"}, NcType::Opaque(8, "HDF5_TIME")},
      {"compound",
       Datatype::Compound{12, {{"t", 0, floating(8)}, {"n", 8, fixed_type(4, false)}}},
       NcType::Compound(12, {NcCompoundField{"t", 0, NcType(K::Double)}, NcCompoundField{"n", 8, NcType(K::UInt)}})},
      {"empty compound", Datatype::Compound{0, {}}, NcType::Compound(0, {})},
  };
  for (const Case& c : cases) {
    auto r = netcdf::nc4::nc_type_from_datatype(c.in);
    // Fatal, since the next line takes the value; a wrong mapping there is only recorded, and the
    // remaining rows still run.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.what << ": got " << r.value().debug();
  }
}

// Pins the error kind and the full text, so rewording a message in the mapping means changing it
// here as well.
TEST(Nc4TypeMapping, RefusalTexts) {
  // Named once because its case needs it twice, as the input and for the description inside the
  // expected text.
  const Datatype bitfield = Datatype::Bitfield{2, ByteOrder::LittleEndian};
  struct Case {
    std::string what;
    Datatype in;
    std::string message;
  };
  // The nested cases go through compound, array, vlen and enum, so each of these has to pass on
  // the error of its inner type unchanged. In the compound the first member maps and the second
  // does not, which shows that members after the first are checked too.
  const std::vector<Case> cases = {
      {"3-byte integer", fixed_type(3, true), "invalid data: unsupported HDF5 integer size 3 for NetCDF-4"},
      {"2-byte float", floating(2), "invalid data: unsupported HDF5 float size 2 for NetCDF-4"},
      {"reference", object_ref(),
       "invalid data: HDF5 datatype " + object_ref().debug_text() + " has no NetCDF-4 equivalent"},
      {"bitfield", bitfield, "invalid data: HDF5 datatype " + bitfield.debug_text() + " has no NetCDF-4 equivalent"},
      // The nested fault names the member's own type, not the compound's.
      {"reference as second member", Datatype::Compound{16, {{"a", 0, floating(8)}, {"r", 8, object_ref()}}},
       "invalid data: HDF5 datatype " + object_ref().debug_text() + " has no NetCDF-4 equivalent"},
      {"array of 5-byte integers", Datatype::Array{fixed_type(5, false), {2}},
       "invalid data: unsupported HDF5 integer size 5 for NetCDF-4"},
      {"vlen of references", vlen(object_ref()),
       "invalid data: HDF5 datatype " + object_ref().debug_text() + " has no NetCDF-4 equivalent"},
      {"enum over a 3-byte integer", Datatype::Enum{fixed_type(3, true), {}},
       "invalid data: unsupported HDF5 integer size 3 for NetCDF-4"},
  };
  for (const Case& c : cases) {
    auto r = netcdf::nc4::nc_type_from_datatype(c.in);
    // A type that is mapped after all has no error to look at, so the test stops here and names
    // the case.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), netcdf::NcError::Kind::InvalidData) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

}  // namespace
