// The data model's own operations and the two error types' message templates.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hdf5/base/error.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace {

using netcdf::NcAttributeValue;
using netcdf::NcCompoundField;
using netcdf::NcError;
using netcdf::NcGroup;
using netcdf::NcType;
using netcdf::NcVariable;
using netcdf::NetcdfError;
using K = NcType::Kind;

// Array sizes multiply out: Short with {2, 3} is 2 * 3 * 2 = 12 bytes, empty dims leave the base
// size of 8, and Int as {2} inside {3} gives 4 * 2 * 3 = 24. Compound and Opaque report the size
// they were given, so Compound(24, {}) is 24 with no fields to add up.
TEST(NcType, SizesFollowTheTable) {
  const std::vector<std::pair<NcType, uint64_t>> cases = {
      {NcType(K::Byte), 1},   {NcType(K::Char), 1},   {NcType(K::Short), 2},  {NcType(K::Int), 4},
      {NcType(K::Float), 4},  {NcType(K::Double), 8}, {NcType(K::UByte), 1},  {NcType(K::UShort), 2},
      {NcType(K::UInt), 4},   {NcType(K::Int64), 8},  {NcType(K::UInt64), 8}, {NcType(K::String), 8},
      {NcType::Compound(24, {}), 24},
      {NcType::Opaque(5, "blob"), 5},
      {NcType::Array(NcType(K::Short), {2, 3}), 12},
      {NcType::Array(NcType(K::Double), {}), 8},
      {NcType::Array(NcType::Array(NcType(K::Int), {2}), {3}), 24},
      {NcType::VLen(NcType(K::Double)), 8},
  };
  for (const auto& [t, size] : cases) EXPECT_EQ(t.size(), size) << t.debug();
}

// Ties the order of the NcType kinds to the type codes of the classic format: code 1 must give
// discriminant 0 and code 11 discriminant 10, so reordering these kinds or inserting one among
// them breaks the mapping.
TEST(NcType, ClassicCodesMapToDiscriminantMinusOne) {
  for (uint32_t code = 1; code <= 11; ++code) {
    auto t = NcType::from_classic_code(code);
    ASSERT_TRUE(t) << code;
    EXPECT_EQ(t->discriminant(), code - 1);
  }
  EXPECT_FALSE(NcType::from_classic_code(0));
  EXPECT_FALSE(NcType::from_classic_code(12));
}

// The two sides of each EXPECT_NE differ in one property with the rest held equal, so a comparison
// that skipped that property would be caught.
TEST(NcType, EqualityIsStructural) {
  const NcCompoundField a{"a", 0, NcType(K::Int)};
  const NcCompoundField b{"b", 4, NcType(K::Float)};
  EXPECT_EQ(NcType::Compound(8, {a, b}), NcType::Compound(8, {a, b}));
  EXPECT_NE(NcType::Compound(8, {a, b}), NcType::Compound(16, {a, b}));
  EXPECT_NE(NcType::Compound(8, {a, b}), NcType::Compound(8, {b, a}));
  EXPECT_NE(NcType::Compound(8, {a}), NcType::Compound(8, {a, b}));
  EXPECT_EQ(NcType::Opaque(4, "t"), NcType::Opaque(4, "t"));
  EXPECT_NE(NcType::Opaque(4, "t"), NcType::Opaque(4, "u"));
  EXPECT_NE(NcType::Opaque(4, "t"), NcType::Opaque(8, "t"));
  EXPECT_EQ(NcType::Array(NcType(K::Short), {2, 3}), NcType::Array(NcType(K::Short), {2, 3}));
  // Both arrays hold six Shorts in 12 bytes, so comparing total sizes would not tell them apart;
  // the dims must match position by position.
  EXPECT_NE(NcType::Array(NcType(K::Short), {2, 3}), NcType::Array(NcType(K::Short), {3, 2}));
  EXPECT_NE(NcType::Array(NcType(K::Short), {2}), NcType::Array(NcType(K::UShort), {2}));
  EXPECT_EQ(NcType::VLen(NcType(K::Byte)), NcType::VLen(NcType(K::Byte)));
  EXPECT_NE(NcType::VLen(NcType(K::Byte)), NcType::VLen(NcType(K::UByte)));
  EXPECT_NE(NcType(K::Int), NcType(K::UInt));
}

// debug() prints base and field types inside the form of the outer type. Tags are quoted and
// escaped: a quote, a backslash and a newline come out as two characters each.
TEST(NcType, DebugForms) {
  const std::vector<std::pair<NcType, std::string>> cases = {
      {NcType(K::Char), "Char"},
      {NcType(K::UInt64), "UInt64"},
      {NcType(K::String), "String"},
      {NcType::Opaque(4, "t"), "Opaque { size: 4, tag: \"t\" }"},
      {NcType::Opaque(2, "a\"b\\c\n"), "Opaque { size: 2, tag: \"a\\\"b\\\\c\\n\" }"},
      {NcType::Array(NcType(K::Short), {2, 3}), "Array { base: Short, dims: [2, 3] }"},
      {NcType::Array(NcType(K::Short), {}), "Array { base: Short, dims: [] }"},
      {NcType::VLen(NcType::Opaque(1, "x")), "VLen { base: Opaque { size: 1, tag: \"x\" } }"},
      {NcType::Compound(12, {{"lat", 0, NcType(K::Float)}, {"v", 4, NcType(K::Double)}}),
       "Compound { size: 12, fields: [NcCompoundField { name: \"lat\", offset: 0, dtype: Float }, "
       "NcCompoundField { name: \"v\", offset: 4, dtype: Double }] }"},
      {NcType::Compound(0, {}), "Compound { size: 0, fields: [] }"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(t.debug(), text);
}

// first_f64 widens element 0 to double and ignores the rest, so {-1, 5} gives -1. Empty vectors
// give nullopt, and so does text, even "3000". Large integers round to the nearest double: 2^53 +
// 1 becomes 9007199254740992 and UINT64_MAX becomes 2^64. The float case expects 0.1f widened,
// which differs from the double 0.1.
TEST(NcAttributeValue, FirstF64) {
  using V = NcAttributeValue;
  const auto some = [](double d) { return std::optional<double>(d); };
  const std::vector<std::pair<V, std::optional<double>>> cases = {
      {V{std::vector<int8_t>{-1, 5}}, some(-1.0)},
      {V{std::vector<int16_t>{-32768}}, some(-32768.0)},
      {V{std::vector<int32_t>{2147483647}}, some(2147483647.0)},
      {V{std::vector<float>{0.1f}}, some(static_cast<double>(0.1f))},
      {V{std::vector<double>{-2.5, 1}}, some(-2.5)},
      {V{std::vector<uint8_t>{255}}, some(255.0)},
      {V{std::vector<uint16_t>{65535}}, some(65535.0)},
      {V{std::vector<uint32_t>{4294967295u}}, some(4294967295.0)},
      {V{std::vector<int64_t>{(1ll << 53) + 1}}, some(9007199254740992.0)},
      {V{std::vector<int64_t>{std::numeric_limits<int64_t>::min()}}, some(-9223372036854775808.0)},
      {V{std::vector<uint64_t>{UINT64_MAX}}, some(18446744073709551616.0)},
      {V{std::vector<uint64_t>{1ull << 63}}, some(9223372036854775808.0)},
      {V{std::vector<double>{}}, std::nullopt},
      {V{std::vector<int32_t>{}}, std::nullopt},
      {V{std::string("3000")}, std::nullopt},
      {V{V::Strings{"1"}}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first.first_f64(), cases[i].second) << "case " << i;
}

// The offset serves as an identity mark: no data is read at it, and it lets the lookup test tell
// apart variables of the same name.
NcVariable named(const std::string& name, uint64_t offset) {
  NcVariable v;
  v.name = name;
  v.data_offset = offset;
  return v;
}

// The root holds T2 twice (offsets 0 and 99) and two subgroups both called g1: the first has T2
// (1) and a nested g2 with U (2), the second has only_in_second (3). The duplicates show which
// match a lookup settles on.
NcGroup tree() {
  NcGroup root;
  root.name = "/";
  root.variables.push_back(named("T2", 0));
  root.variables.push_back(named("T2", 99));  // duplicates: first match wins
  NcGroup g1;
  g1.name = "g1";
  g1.variables.push_back(named("T2", 1));
  NcGroup g2;
  g2.name = "g2";
  g2.variables.push_back(named("U", 2));
  // push_back copies the group, so a group must be complete before it is attached to its parent.
  g1.groups.push_back(g2);
  root.groups.push_back(g1);
  NcGroup g1b;
  g1b.name = "g1";
  g1b.variables.push_back(named("only_in_second", 3));
  root.groups.push_back(g1b);
  return root;
}

// Empty path segments are dropped, so ///T2// equals T2, while a path with no name left, such as
// ////, finds nothing. Names are case-sensitive, and the lookup does not descend on its own: g1/U
// is null although g1/g2 has a U.
TEST(NcGroup, FindVariableByPath) {
  const NcGroup root = tree();
  struct Case {
    std::string path;
    std::optional<uint64_t> offset;  // identifies which variable was found
  };
  const std::vector<Case> cases = {
      {"T2", 0},          {"/T2", 0},       {"///T2//", 0},        {"g1/T2", 1},  {"/g1//T2/", 1},
      {"g1/g2/U", 2},     {"g1//g2/U", 2},  {"g1/U", std::nullopt}, {"", std::nullopt},
      {"////", std::nullopt}, {"t2", std::nullopt}, {"g3/T2", std::nullopt},
      // Only the first subgroup of a name is searched.
      {"g1/only_in_second", std::nullopt},
  };
  for (const auto& c : cases) {
    const NcVariable* v = root.find_variable_by_path(c.path);
    // Tests whether an offset is expected, not its value: T2 at the root has offset 0 and must
    // still take the other branch.
    if (!c.offset) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(v->data_offset, *c.offset) << c.path;
    }
  }
}

// The texts are compared whole, nested ones included: with_context puts its T2 in front of the
// HDF5 message, and NcError adds its own prefix before that.
TEST(NcError, Messages) {
  const std::vector<std::pair<NcError, std::string>> cases = {
      {NcError::io_from_errno(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {NcError::InvalidMagic(), "invalid NetCDF magic bytes"},
      {NcError::UnsupportedVersion(3), "unsupported NetCDF format version 3"},
      {NcError::UnsupportedVersion(255), "unsupported NetCDF format version 255"},
      {NcError::VariableNotFound("/g/T2"), "variable not found: /g/T2"},
      {NcError::GroupNotFound("g"), "group not found: g"},
      {NcError::TypeMismatch("numeric type", "Char"), "type mismatch: expected numeric type, got Char"},
      {NcError::InvalidData("record stride overflows u64"), "invalid data: record stride overflows u64"},
      {NcError::Hdf5(hdf5::Hdf5Error::DatasetNotFound("T2").with_context("T2")),
       "HDF5 error: T2: dataset not found: T2"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// NetcdfError prefixes the message of the NcError it wraps. ShapeOverflow prints the dims
// unmultiplied, since their product, here 2^40 * 2^30 = 2^70, does not fit in 64 bits; an empty
// list prints as [].
TEST(NetcdfError, Messages) {
  const std::vector<std::pair<NetcdfError, std::string>> cases = {
      {NetcdfError::NetcdfRead(NcError::InvalidMagic()), "NetCDF read error: invalid NetCDF magic bytes"},
      {NetcdfError::Hdf5Read("dataset not found: T2"), "HDF5 read error: dataset not found: T2"},
      {NetcdfError::VariableNotFound("QICE"), "variable not found: QICE"},
      {NetcdfError::UnresolvedUnlimited("Time"), "unlimited dimension Time has an unresolved zero length"},
      {NetcdfError::ShapeOverflow("U", {1ull << 40, 1ull << 30}),
       "array shape for U overflows its element count: [1099511627776, 1073741824]"},
      {NetcdfError::ShapeOverflow("S", {}), "array shape for S overflows its element count: []"},
      {NetcdfError::Allocation(7, "T2", "result byte size exceeds addressable allocation"),
       "cannot allocate 7 values for array T2: result byte size exceeds addressable allocation"},
      {NetcdfError::InvalidSelection("T2", "axis 0 has a zero slice step"),
       "invalid selection for T2: axis 0 has a zero slice step"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
  // The wrapped NcError stays reachable behind the outer error, so a caller can branch on its kind
  // instead of matching message text.
  const auto wrapped = NetcdfError::NetcdfRead(NcError::UnsupportedVersion(3));
  ASSERT_NE(wrapped.nc_error(), nullptr);
  EXPECT_EQ(wrapped.nc_error()->kind(), NcError::Kind::UnsupportedVersion);
}

}  // namespace
