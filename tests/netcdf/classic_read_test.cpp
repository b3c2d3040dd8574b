// Classic variable reads against files the netCDF library wrote: every numeric type in every classic
// version, record and non-record layouts, selections, and the failures of a bad read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "netcdf/netcdf_file.h"
#include "tests/netcdf/fixtures.h"
#include "tests/support/netcdf_reads.h"

namespace {

using common::AxisSelection;
using common::Selection;
using netcdf::NetcdfError;
using netcdf::NetcdfFile;

// Reads variables from fixture files as doubles and compares them with nctest::formula, which
// gives the expected value for a type name and a flat row-major index. Whole variables are read
// through the handle from variable(), selections through read_variable_f64, and picked works out
// by plain enumeration which indexes a selection should return. Two tests change the bytes of a
// fixture and write them to a new file, one to plant a streaming record count and one to cut off
// the end.
NetcdfFile open(const std::string& name) {
  auto r = NetcdfFile::open(nctest::fixture(name));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  return std::move(r).value();
}

// The flat row-major indexes a selection picks, enumerated the plain way, with the result shape.
std::vector<uint64_t> picked(const std::vector<uint64_t>& lens, const Selection& sel, std::vector<uint64_t>& shape) {
  // The caller's vector is filled anew, so what it held before does not matter.
  shape.clear();
  std::vector<std::vector<uint64_t>> positions(lens.size());
  for (size_t i = 0; i < lens.size(); ++i) {
    if (sel[i].is_index()) {
      // An index fixes one position and adds nothing to the shape, so the axis disappears from the
      // result.
      positions[i] = {sel[i].start};
      continue;
    }
    // The stop is clamped to the axis length: Slice(0, 100, 3) on length 4 gives 0 and 3. A start
    // equal to the length gives no positions but still adds a 0 to the shape. The step must not be
    // 0 here, or the loop would not end.
    for (uint64_t p = sel[i].start; p < std::min(sel[i].stop, lens[i]); p += sel[i].step) positions[i].push_back(p);
    shape.push_back(positions[i].size());
  }
  std::vector<uint64_t> out;
  // Each level folds one axis into the flat index. Position (1, 2, 3) in lengths {3, 4, 5} becomes
  // (1 * 4 + 2) * 5 + 3 = 33. The last axis varies fastest, which is the order the reader must
  // return.
  std::function<void(size_t, uint64_t)> walk = [&](size_t axis, uint64_t flat) {
    if (axis == lens.size()) {
      out.push_back(flat);
      return;
    }
    for (uint64_t p : positions[axis]) walk(axis + 1, flat * lens[axis] + p);
  };
  // Without axes the walk emits the single index 0, as a scalar needs, while one empty axis makes
  // it emit nothing.
  walk(0, 0);
  return out;
}

// These names serve twice, as the suffix of the fixture's variable names and as the type passed to
// formula, so both must know any name added here.
const std::vector<std::string> kClassicTypes = {"i1", "i2", "i4", "f4", "f8"};
// The unsigned and 64-bit types are looked up only in the nc5 fixture.
const std::vector<std::string> kCdf5Types = {"i1", "i2", "i4", "f4", "f8", "u1", "u2", "u4", "i8", "u8"};

TEST(ClassicRead, EveryTypeInEveryVersionMatchesTheWriter) {
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    const NetcdfFile f = open("types_" + tag + ".nc");
    for (const auto& t : tag == "nc5" ? kCdf5Types : kClassicTypes) {
      for (const std::string prefix : {"rec_", "fix_"}) {
        SCOPED_TRACE(tag + " " + prefix + t);
        auto v = f.variable(prefix + t);
        ASSERT_TRUE(v);
        auto a = v->read_f64();
        ASSERT_TRUE(a) << a.error().message();
        // The record variant puts 3 records in front of the same 4 by 5 grid, so it has 60
        // elements against 20.
        const std::vector<uint64_t> shape = prefix == "rec_" ? std::vector<uint64_t>{3, 4, 5} : std::vector<uint64_t>{4, 5};
        EXPECT_EQ(a.value().shape(), shape);
        ASSERT_EQ(a.value().size(), prefix == "rec_" ? 60u : 20u);
        for (uint64_t k = 0; k < a.value().size(); ++k) {
          // ASSERT stops at the first wrong element, since a misplaced read would otherwise report
          // nearly the whole array.
          ASSERT_EQ(a.value()[k], nctest::formula(t, k)) << "element " << k;
        }
      }
    }
  }
}

TEST(ClassicRead, SixtyFourBitValuesRoundToNearest) {
  const NetcdfFile f = open("types_nc5.nc");
  auto i8 = tovra_test::read_variable_f64(f, "fix_i8", {AxisSelection::Index(0), AxisSelection::Index(0)});
  auto u8 = tovra_test::read_variable_f64(f, "fix_u8", {AxisSelection::Index(0), AxisSelection::Index(0)});
  ASSERT_TRUE(i8 && u8);
  // Two indexes remove both axes, which leaves an empty shape that still holds one element.
  EXPECT_EQ(i8.value().shape(), std::vector<uint64_t>{});
  // 9007199254740993 lies halfway between the doubles ending in 992 and 994, and the one with the
  // even significand wins.
  EXPECT_EQ(i8.value()[0], 9007199254740992.0);  // 2^53 + 1 stored; ties to even
  // The nearest double to 2^64 - 1 is 2^64 itself. A conversion by way of a signed integer would
  // give -1 instead.
  EXPECT_EQ(u8.value()[0], 18446744073709551616.0);  // 2^64 - 1 stored; never negative
}

TEST(ClassicRead, Selections) {
  struct Case {
    std::string var;
    std::vector<uint64_t> lens;
    Selection sel;
  };
  const auto all = AxisSelection::All();
  using S = AxisSelection;
  // In the second case records 0 and 2, row 2 and columns 1 and 4 give flat indexes 11, 14, 51 and
  // 54 with shape {2, 2}. The slice starting at 3 on a record axis of length 3 is valid and empty,
  // as is Slice(1, 1). A step of 5 over 3 records keeps only the first.
  const std::vector<Case> cases = {
      {"rec_f8", {3, 4, 5}, {S::Index(1), all, all}},
      {"rec_f8", {3, 4, 5}, {S::Slice(0, 3, 2), S::Index(2), S::Slice(1, 5, 3)}},
      {"rec_f8", {3, 4, 5}, {all, S::Slice(0, 100, 3), S::Index(4)}},
      {"rec_f8", {3, 4, 5}, {S::Slice(2, S::kToEnd), S::Slice(1, 3), all}},
      {"rec_f8", {3, 4, 5}, {S::Slice(3, S::kToEnd), all, all}},
      {"rec_f8", {3, 4, 5}, {S::Slice(1, 1), all, all}},
      {"rec_i2", {3, 4, 5}, {S::Index(2), S::Index(3), S::Index(4)}},
      {"rec_i1", {3, 4, 5}, {S::Slice(0, 3, 5), all, S::Slice(4, 5)}},
      {"fix_i4", {4, 5}, {S::Slice(1, 4, 2), S::Slice(0, 5, 2)}},
      {"fix_i4", {4, 5}, {all, S::Index(0)}},
      {"fix_i4", {4, 5}, {S::Slice(4, 9), all}},
      {"fix_f4", {4, 5}, {S::Slice(0, 4, 3), all}},
  };
  for (const std::string tag : {"nc3", "nc5"}) {
    const NetcdfFile f = open("types_" + tag + ".nc");
    for (const auto& c : cases) {
      SCOPED_TRACE(tag + " " + c.var);
      std::vector<uint64_t> shape;
      const auto flat = picked(c.lens, c.sel, shape);
      auto a = tovra_test::read_variable_f64(f, c.var, c.sel);
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a.value().shape(), shape);
      // The sizes must agree before the loop below, which indexes the result by positions in flat.
      ASSERT_EQ(a.value().size(), flat.size());
      // Dropping the four characters of "rec_" or "fix_" leaves the type name that formula
      // expects.
      const std::string t = c.var.substr(4);
      for (size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(a.value()[i], nctest::formula(t, flat[i])) << i;
    }
  }
}

TEST(ClassicRead, StepThreeOverTenAndWideSlices) {
  const NetcdfFile f = open("large_nc3.nc");
  using S = AxisSelection;
  // The step lands on 0, 3, 6 and 9, so a length of 10 that is no multiple of 3 gives four values.
  // Row 5 of width 600 starts at flat index 3000.
  auto a = tovra_test::read_variable_f64(f, "big_fixed", {S::Index(5), S::Slice(0, 10, 3)});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a.value().shape(), std::vector<uint64_t>{4});
  for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(a.value()[j], nctest::formula("f8", 5 * 600 + 3 * j));
  // The stop of 800 is cut to the axis length 700, leaving rows 697 to 699. The last axis gives
  // columns 1, 300 and 599, the final one being the very end of a row.
  auto b = tovra_test::read_variable_f64(f, "big", {S::Slice(0, 3, 2), S::Slice(697, 800), S::Slice(1, 600, 299)});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b.value().shape(), (std::vector<uint64_t>{2, 3, 3}));
  std::vector<uint64_t> shape;
  // The lengths and the selection are repeated by hand and have to match the read above.
  const auto flat = picked({3, 700, 600}, {S::Slice(0, 3, 2), S::Slice(697, 800), S::Slice(1, 600, 299)}, shape);
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(b.value()[i], nctest::formula("f4", flat[i]));
}

TEST(ClassicRead, SelectionErrors) {
  const NetcdfFile f = open("types_nc6.nc");
  using S = AxisSelection;
  const auto all = S::All();
  struct Case {
    std::string var;
    Selection sel;
    std::string message;
  };
  // A slice may start at the length but not beyond it: 4 fails on size 3, whereas a start of 3 is
  // an empty read. An index has to be below the length, so 3 already fails there. A stop past the
  // end is no error in itself. The selection for Times has two entries so that the complaint is
  // about its type and not about the number of axes.
  const std::vector<Case> cases = {
      {"rec_f8", {all, all}, "invalid data: selection has 2 dimensions but variable 'rec_f8' has 3"},
      {"scalar_d", {all}, "invalid data: selection has 1 dimensions but variable 'scalar_d' has 0"},
      {"rec_f8", {S::Slice(4, 9), all, all}, "invalid data: slice start 4 out of bounds for dimension 0 (size 3)"},
      {"fix_i2", {all, S::Slice(6, 9)}, "invalid data: slice start 6 out of bounds for dimension 1 (size 5)"},
      {"fix_i2", {S::Index(4), all}, "invalid data: index 4 out of bounds for dimension 0 (size 4)"},
      {"rec_i1", {S::Index(3), all, all}, "invalid data: index 3 out of bounds for dimension 0 (size 3)"},
      {"fix_i2", {all, S::Slice(0, 5, 0)}, "invalid data: slice step cannot be 0"},
      {"Times", {all, all}, "type mismatch: expected numeric type, got Char"},
      {"nope", {}, "variable not found: nope"},
  };
  for (const auto& c : cases) {
    auto r = tovra_test::read_variable_f64(f, c.var, c.sel);
    ASSERT_FALSE(r) << c.var;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ClassicRead, ScalarVariable) {
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    const NetcdfFile f = open("types_" + tag + ".nc");
    // A scalar takes an empty selection, which here means its one value and not a missing
    // argument.
    auto a = tovra_test::read_variable_f64(f, "scalar_d", {});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a.value().shape().empty());
    EXPECT_EQ(a.value().values(), std::vector<double>{42.5});
    auto v = f.variable("scalar_d");
    ASSERT_TRUE(v);
    auto b = v->read_f64();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b.value().values(), std::vector<double>{42.5});
  }
}

TEST(ClassicRead, RecordAddressing) {
  // A lone record variable's records follow each other unpadded: 3 shorts = 6 bytes apart.
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    SCOPED_TRACE(tag);
    const NetcdfFile one = open("onerec_" + tag + ".nc");
    auto a = one.variable("only")->read_f64();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a.value().shape(), (std::vector<uint64_t>{4, 3}));
    // Rounding the 6-byte records up to 8 would put the second record 2 bytes too far, so the
    // values would go wrong from k = 3 on.
    for (uint64_t k = 0; k < 12; ++k) EXPECT_EQ(a.value()[k], nctest::formula("i2", k));
    // With several record variables each record is padded: FLAGS holds 2 bytes per record, padded to 4.
    const NetcdfFile wrf = open("wrf_" + tag + ".nc");
    auto flags = wrf.variable("FLAGS")->read_f64();
    ASSERT_TRUE(flags) << flags.error().message();
    // Two records of two values each. Without the padding the second pair would be read from the
    // wrong place, so 127 and -128 are the values that prove the stride.
    EXPECT_EQ(flags.value().values(), (std::vector<double>{-1, 1, 127, -128}));
    auto t2 = wrf.variable("T2")->read_f64();
    ASSERT_TRUE(t2) << t2.error().message();
    EXPECT_EQ(t2.value().shape(), (std::vector<uint64_t>{2, 2, 3}));
    EXPECT_EQ(t2.value().values(),
              (std::vector<double>{280.5, 281.25, 282, 283, 284.5, 285.75, 290, 291, 292, 293, 294, 295.5}));
    // Record 1, row 1 starts at flat index (1 * 2 + 1) * 3 = 9, so these are the last three values
    // of the full read above.
    auto second = tovra_test::read_variable_f64(wrf, "T2", {AxisSelection::Index(1), AxisSelection::Index(1),
                                                        AxisSelection::All()});
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value().values(), (std::vector<double>{293, 294, 295.5}));
    auto levels = wrf.variable("LEVELS")->read_f64();
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels.value().values(), (std::vector<double>{10, -20}));
  }
}

TEST(ClassicRead, NoRecordsYet) {
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    SCOPED_TRACE(tag);
    const NetcdfFile f = open("norec_" + tag + ".nc");
    // Taking the whole of an empty axis succeeds with no elements, and the second axis keeps its
    // length of 5 in the shape.
    auto a = tovra_test::read_variable_f64(f, "T2", {AxisSelection::All(), AxisSelection::All()});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a.value().shape(), (std::vector<uint64_t>{0, 5}));
    EXPECT_TRUE(a.value().empty());
    // Even index 0 is out of range when there are no records, so this fails where the full
    // selection did not.
    auto idx = tovra_test::read_variable_f64(f, "T2", {AxisSelection::Index(0), AxisSelection::All()});
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error().message(), "invalid data: index 0 out of bounds for dimension 0 (size 0)");
    // The unlimited dimension stays at length 0 and unresolved: no handle for record variables.
    EXPECT_FALSE(f.variable("T2"));
    EXPECT_FALSE(f.variable("Times"));
    // A variable without the record dimension does not depend on the record count and stays
    // readable.
    auto fix = f.variable("fix_f4");
    ASSERT_TRUE(fix);
    auto v = fix->read_f64();
    ASSERT_TRUE(v);
    for (uint64_t k = 0; k < 5; ++k) EXPECT_EQ(v.value()[k], nctest::formula("f4", k));
  }
}

// The lookup that keeps its cause: nothing only for a name the file does not hold; a record variable whose
// records cannot be counted fails, with its own text when the header holds the streaming record count.
TEST(ClassicRead, LookupKeepsTheCause) {
  struct Case {
    std::string file;
    bool streaming;  // the record count replaced by the streaming value, all ones of its width
    NetcdfError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"norec_nc3.nc", false, NetcdfError::Kind::UnresolvedUnlimited,
       "unlimited dimension Time has an unresolved zero length"},
      {"norec_nc5.nc", false, NetcdfError::Kind::UnresolvedUnlimited,
       "unlimited dimension Time has an unresolved zero length"},
      {"norec_nc3.nc", true, NetcdfError::Kind::StreamingRecordCount,
       "unlimited dimension Time has no record count: the header holds the streaming value 0xFFFFFFFF, which a "
       "writer leaves while it does not know the count"},
      {"norec_nc6.nc", true, NetcdfError::Kind::StreamingRecordCount,
       "unlimited dimension Time has no record count: the header holds the streaming value 0xFFFFFFFF, which a "
       "writer leaves while it does not know the count"},
      {"norec_nc5.nc", true, NetcdfError::Kind::StreamingRecordCount,
       "unlimited dimension Time has no record count: the header holds the streaming value 0xFFFFFFFFFFFFFFFF, "
       "which a writer leaves while it does not know the count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.streaming ? " streaming" : ""));
    std::string path = nctest::fixture(c.file);
    if (c.streaming) {
      auto bytes = nctest::read_bytes(path);
      // The patch below reaches byte 11 in the widest case, and the version is read from byte 3,
      // so a shorter file must stop the test here.
      ASSERT_GT(bytes.size(), 12u);
      // CDF-5 keeps the count in 8 bytes, the others in 4
      const size_t width = bytes[3] == 5 ? 8 : 4;
      // The record count sits right behind the 4-byte magic: bytes 4 to 7, or 4 to 11 in CDF-5.
      for (size_t i = 4; i < 4 + width; ++i) bytes[i] = 0xFF;
      // The patched bytes go to a separate file, so the fixture stays as it was for the other
      // tests.
      path = nctest::write_bytes("streaming_" + c.file, bytes);
    }
    auto f = NetcdfFile::open(path);
    // Opening must succeed even with a streaming count, because the failure belongs to the lookup
    // of a record variable and not to the file.
    ASSERT_TRUE(f) << f.error().message();
    for (const char* name : {"T2", "Times"}) {
      auto r = f->lookup(name);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().kind(), c.kind) << name;
      EXPECT_EQ(r.error().message(), c.message) << name;
      EXPECT_FALSE(f->variable(name)) << name;  // the plain lookup still just finds nothing
    }
    // A name the file does not hold is a successful lookup with an empty optional. Callers thus
    // have three outcomes to tell apart: an error, no variable, and a handle.
    auto absent = f->lookup("NOPE");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(absent->has_value());
    auto fix = f->lookup("fix_f4");
    ASSERT_TRUE(fix) << fix.error().message();
    // The optional is checked before it is dereferenced below.
    ASSERT_TRUE(fix->has_value());
    EXPECT_EQ((*fix)->dimensions().at(0).len, 5u);
  }
}

TEST(ClassicRead, TruncatedFileFailsWhereTheDataEnds) {
  auto bytes = nctest::read_bytes(nctest::fixture("types_nc3.nc"));
  ASSERT_GT(bytes.size(), 100u);
  const auto intact = open("types_nc3.nc");
  // Reading the uncut file first shows that a failure further down comes from the cut and not from
  // the fixture.
  auto ok = intact.variable("rec_f8")->read_f64();
  ASSERT_TRUE(ok);
  // Cut the last bytes: the third record of the record variables is no longer whole.
  bytes.resize(bytes.size() - 9);
  const std::string path = nctest::write_bytes("truncated.nc", bytes);
  // The header is untouched and still announces three records, so the file opens and the variables
  // are found. The loss only shows when data is read.
  auto f = NetcdfFile::open(path);
  ASSERT_TRUE(f) << f.error().message();
  // Which variable loses data depends on how the file lays out each record, so the test counts
  // failures instead of naming the variable.
  int failed = 0;
  for (const auto& t : kClassicTypes) {
    auto v = f.value().variable("rec_" + t);
    ASSERT_TRUE(v);
    auto r = v->read_f64();
    // A variable whose third record lies before the cut still reads in full, so success is
    // accepted here.
    if (!r) {
      ++failed;
      EXPECT_EQ(r.error().message(), "NetCDF read error: invalid data: variable 'rec_" + t +
                                         "' slice data extends beyond file");
    }
    // The first record is still there.
    auto first = tovra_test::read_variable_f64(f.value(), "rec_" + t,
                                               {AxisSelection::Index(0), AxisSelection::All(), AxisSelection::All()});
    ASSERT_TRUE(first) << first.error().message();
  }
  // Without this, the test would pass even if no read noticed the missing bytes.
  EXPECT_GE(failed, 1);
}

}  // namespace
