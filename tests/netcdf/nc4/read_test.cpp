// netCDF-4 reads through the access layer: every numeric variable of the fixtures against netCDF4's own
// values (groups, records behind a zero-length unlimited dimension, the newer chunk indexes), strings,
// and the typed f64 read of single datasets with its conversions and refusals.
#include "netcdf/nc4/read_f64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hdf5/dataset/dataset.h"
#include "hdf5/file/file.h"
#include "hdf5/dataset/open.h"
#include "netcdf/netcdf_file.h"
#include "tests/netcdf/nc4/nc4_fixtures.h"
#include "tests/support/netcdf_reads.h"

namespace {

using common::AxisSelection;
using common::Selection;
using netcdf::NetcdfFile;

// The function returns a value, so ASSERT_TRUE, which returns nothing, cannot be used here;
// EXPECT_TRUE records the file name and the error text instead.
NetcdfFile open_nc4(const std::string& name) {
  auto r = NetcdfFile::open(nc4test::fixture(name));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  return std::move(r).value();
}

// NaN compares unequal to itself, so a plain == would fail where both sides hold NaN. NaN against
// a number is still a mismatch.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Nc4Read, EveryVariableAsNetcdf4ReadsIt) {
  // The rewritten files hold the same values; their oracles are the originals'.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"basic.nc", "basic.nc"},         {"groups.nc", "groups.nc"},   {"types.nc", "types.nc"},
      {"zero_unlimited.nc", "zero_unlimited.nc"}, {"cdl4.nc", "cdl4.nc"}, {"cdl7.nc", "cdl7.nc"},
      {"basic_latest.nc", "basic.nc"},  {"zero_latest.nc", "zero_unlimited.nc"},
  };
  // Counts the variables compared. An oracle file that yields no lines would otherwise let the
  // loops pass without checking anything.
  size_t checked = 0;
  for (const auto& [file, oracle] : files) {
    NetcdfFile f = open_nc4(file);
    for (const std::string& line : nc4test::lines_of(nc4test::read_text(nc4test::fixture(oracle + ".data")))) {
      // The first space ends the path and the rest of the line goes to read_oracle, so a path in
      // an oracle file cannot hold a space.
      const std::string path = line.substr(0, line.find(' '));
      SCOPED_TRACE(file + ": " + path);
      const nc4test::Oracle want = nc4test::read_oracle(line.substr(line.find(' ') + 1));
      auto v = f.variable(path);
      ASSERT_TRUE(v);
      auto got = v->read_f64();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got.value().shape(), want.shape);
      // Fatal, because the loop below indexes the values read by the oracle's length.
      ASSERT_EQ(got.value().size(), want.values.size());
      for (size_t i = 0; i < want.values.size(); ++i) {
        ASSERT_TRUE(same(got.value()[i], want.values[i])) << i << ": " << got.value()[i] << " vs " << want.values[i];
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 30u);
}

TEST(Nc4Read, ZeroLengthUnlimitedResolvedFromTheRecords) {
  NetcdfFile f = open_nc4("zero_unlimited.nc");
  // Asserted before the lookup below, since at() throws on a missing key.
  ASSERT_EQ(f.dimension_overrides()->count("Time"), 1u);
  EXPECT_EQ(f.dimension_overrides()->at("Time"), 5u);
  auto t2 = f.variable("T2");
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->has_overridden_dimension());
  EXPECT_EQ(t2->shape(), (std::vector<uint64_t>{5, 2, 3}));
  // Records read one after another into one buffer, which held other values of other sizes first.
  std::vector<double> out(100, -1.0);
  // The order 4, 0, 2 goes backwards and then forwards, so no read can lean on the record before
  // it. The values follow 10 * record + 3 * row + column: for record 4, columns 1 and 2 of the two
  // rows give 41, 42, 44, 45.
  for (uint64_t r : {4, 0, 2}) {
    // Index drops its axis from the result, so three selected axes give the two-dimensional shape
    // {2, 2}.
    auto shape = t2->read_f64({AxisSelection::Index(r), AxisSelection::All(), AxisSelection::Slice(1, 3)}, out);
    ASSERT_TRUE(shape) << shape.error().message();
    EXPECT_EQ(shape.value(), (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(out, (std::vector<double>{1.0 + 10 * r, 2.0 + 10 * r, 4.0 + 10 * r, 5.0 + 10 * r})) << r;
    // Leaves 5 stale elements after record 4 and 1 after record 0, so the next read of 4 values
    // must shrink the buffer once and grow it once.
    out.assign(r + 1, 99.0);
  }
}

// Reads into one buffer kept from read to read, grown and shrunk, full of other values each time: every
// value is the one at its position, whatever the buffer held, in every chunked and contiguous layout.
TEST(Nc4Read, SelectionsIntoAReusedBufferReplaceWhatItHeld) {
  NetcdfFile f = open_nc4("reuse.nc");
  using S = AxisSelection;
  // The selection and the bounds say the same thing twice: the read uses the first, the expected
  // values come from the second. A changed case must change both.
  struct Case {
    Selection sel;  // of z, y, x
    // Half-open bounds per axis: k for z, j for y, i for x. Index(2) is therefore written as 2, 3.
    uint64_t k0, k1, j0, j1, i0, i1;
  };
  const std::vector<Case> cases = {
      {{S::All(), S::All(), S::All()}, 0, 5, 0, 37, 0, 41},
      {{S::Slice(1, 4), S::Slice(5, 30), S::Slice(3, 40)}, 1, 4, 5, 30, 3, 40},
      {{S::Index(2), S::Slice(0, 37), S::Slice(0, 41)}, 2, 3, 0, 37, 0, 41},
      {{S::Slice(4, 5), S::Slice(36, 37), S::Slice(40, 41)}, 4, 5, 36, 37, 40, 41},
      {{S::Slice(0, 5), S::Slice(15, 17), S::Slice(24, 26)}, 0, 5, 15, 17, 24, 26},
      {{S::All(), S::All(), S::All()}, 0, 5, 0, 37, 0, 41},
  };
  for (const char* name : {"t", "s", "c"}) {
    SCOPED_TRACE(name);
    auto v = f.variable(name);
    ASSERT_TRUE(v);
    // Only "t" has a record axis in front of z, y, x; the cases leave it out and it is added to
    // the selection below.
    const bool record = std::string(name) == "t";
    // Declared outside the case loop so that each read finds the storage of the one before it;
    // every variable starts with a new buffer.
    std::vector<double> out;
    for (size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      SCOPED_TRACE(n);
      // Stale values of every size: larger, smaller and equal to the read.
      out.assign(n % 3 == 0 ? 10000 : n % 3 == 1 ? 3 : out.size(), -7.5);
      Selection sel = c.sel;
      // Index(0) takes a single position, so neither the element count nor the order of the values
      // changes. It goes into a copy, because the cases serve all three variables.
      if (record) sel.insert(sel.begin(), S::Index(0));
      auto shape = v->read_f64(sel, out);
      ASSERT_TRUE(shape) << shape.error().message();
      // The second case, for example, takes 3 * 25 * 37 = 2775 elements. Checking the size first
      // keeps the loops below inside the buffer.
      const uint64_t count = (c.k1 - c.k0) * (c.j1 - c.j0) * (c.i1 - c.i0);
      ASSERT_EQ(out.size(), count);
      // Runs on through all three loops with x fastest, so the comparison also fixes the row-major
      // order of the output.
      size_t at = 0;
      for (uint64_t k = c.k0; k < c.k1; ++k) {
        for (uint64_t j = c.j0; j < c.j1; ++j) {
          for (uint64_t i = c.i0; i < c.i1; ++i, ++at) {
            // "s" holds 16-bit integers shifted by -20000. The uint64_t sum wraps below zero and
            // the cast brings it back: position 0, 0, 0 gives -20000 and 4, 36, 40 gives -15600.
            // The other two hold 43640 at that last position.
            const double want = std::string(name) == "s" ? double(int16_t(k * 1000 + j * 10 + i - 20000))
                                                         : double(k * 10000 + j * 100 + i);
            ASSERT_EQ(out[at], want) << k << " " << j << " " << i;
          }
        }
      }
    }
  }
}

TEST(Nc4Read, Strings) {
  struct Case {
    std::string file;
    std::string name;
    std::vector<std::string> want;
  };
  // The strings of both records come back as one flat list, record after record: 2 * 19 = 38
  // strings of one character.
  std::vector<std::string> times;
  for (const std::string t : {"2026-12-16_00:00:00", "2026-12-16_03:00:00"}) {
    for (char c : t) times.push_back(std::string(1, c));
  }
  const std::vector<Case> cases = {
      {"basic.nc", "Times", times},  // one-character fixed strings, 19 per record
      {"basic.nc", "/names/", {"first", "second name"}},
      {"types.nc", "label", {"one", "two", "three"}},
      {"cdl4.nc", "words", {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    NetcdfFile f = open_nc4(c.file);
    auto r = f.read_strings(c.name);
    ASSERT_TRUE(r) << c.file << " " << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.file << " " << c.name;
  }
  NetcdfFile f = open_nc4("basic.nc");
  auto wrong = f.read_strings("T");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "NetCDF read error: type mismatch: expected String, got Float");
  // Slashes around a name are accepted, as "/names/" shows above, but slashes alone name no
  // variable.
  auto empty = f.read_strings("//");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "NetCDF read error: variable not found: //");
}

// Integers of reduced precision, stored as they are and N-bit packed, read as f64 through the access layer
// and through the backend's own f64 read: h5py's values, signed ones sign-extended from their precision.
TEST(Nc4Read, ReducedPrecisionIntegersReadAsH5pyReadsThem) {
  size_t checked = 0;
  for (const std::string file : {"h5_precision.h5", "h5_precision_nbit.h5"}) {
    NetcdfFile f = open_nc4(file);
    // The same fixture is opened a second time as plain HDF5, because the direct read below takes
    // a dataset and not a NetCDF variable.
    auto h = hdf5::Hdf5File::open(nc4test::fixture(file));
    ASSERT_TRUE(h) << h.error().message();
    for (const std::string& line : nc4test::lines_of(nc4test::read_text(nc4test::fixture(file + ".data")))) {
      const std::string name = line.substr(0, line.find(' '));
      SCOPED_TRACE(file + ": " + name);
      const nc4test::Oracle want = nc4test::read_oracle(line.substr(line.find(' ') + 1));
      auto d = hdf5::open_dataset(*h, name);
      ASSERT_TRUE(d) << d.error().message();
      const auto* t = d->datatype().as<hdf5::Datatype::FixedPoint>();
      // Checks the fixture itself: an integer that fills its whole width would read correctly even
      // if its precision were ignored.
      ASSERT_TRUE(t && !t->full_width());
      auto v = f.variable(name);
      ASSERT_TRUE(v);
      auto through_view = v->read_f64();
      ASSERT_TRUE(through_view) << through_view.error().message();
      // A selection needs one entry per dimension, so every dataset listed in these oracles must
      // be two-dimensional.
      auto direct = tovra_test::read_dataset_slab_f64(*d, Selection{AxisSelection::All(), AxisSelection::All()});
      ASSERT_TRUE(direct) << direct.error().message();
      // Both paths are held to the same oracle, so a failure in only one of them tells the view
      // and the backend apart. Integers bring no NaN, so whole vectors can be compared.
      for (const auto* got : {&through_view.value(), &direct.value()}) {
        EXPECT_EQ(got->shape(), want.shape);
        EXPECT_EQ(got->values(), want.values);
      }
      ++checked;
    }
  }
  // An exact total over both files: adding or removing a dataset in the fixtures means changing
  // this number.
  EXPECT_EQ(checked, 16u);
}

TEST(Nc4Read, NonNumericVariablesAreRefused) {
  NetcdfFile f = open_nc4("types.nc");
  auto label = tovra_test::read_variable_f64(f, "label", Selection{AxisSelection::All()});
  ASSERT_FALSE(label);
  // This read reports the bare text, without the "NetCDF read error: " prefix that read_strings
  // puts in front.
  EXPECT_EQ(label.error().message(), "type mismatch: expected numeric type, got String");
  auto missing = tovra_test::read_variable_f64(f, "/", Selection{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "variable not found: /");
}

// Opens the HDF5 fixture anew for each test and reads single datasets from it as f64, past the
// NetCDF view. A fatal failure in SetUp keeps the test body from running.
class SlabF64 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = hdf5::Hdf5File::open(nc4test::fixture("h5_read.h5"));
    ASSERT_TRUE(h) << h.error().message();
    file_ = std::move(h).value();
  }
  // Hands back the whole result, not just the values, so that the same helper serves the tests
  // that expect a refusal.
  common::Result<common::ArrayF64, netcdf::NetcdfError> read(const std::string& name, const Selection& s) {
    auto d = hdf5::open_dataset(file_, name);
    EXPECT_TRUE(d) << name;
    return tovra_test::read_dataset_slab_f64(d.value(), s);
  }
  // Selects a single axis, so it fits one-dimensional datasets only. A failed read is recorded
  // here and gives an empty vector, so the caller never takes a value from an error.
  std::vector<double> all(const std::string& name) {
    auto r = read(name, Selection{AxisSelection::All()});
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    return r ? r.value().values() : std::vector<double>();
  }
  std::shared_ptr<hdf5::Hdf5File> file_;
};

TEST_F(SlabF64, ConvertsEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(all("f32le"), all("f32be"));
  // The float nearest to 3e38 is not the double 3e38, so the expected value is widened from the
  // float literal.
  EXPECT_EQ(all("f32le"), (std::vector<double>{1.5, -2.25, static_cast<double>(3e38f), 0.0}));
  const std::vector<double> odd = all("f32odd");
  ASSERT_EQ(odd.size(), 3u);
  // NaN equals nothing, so these three values are checked one by one instead of as a vector.
  EXPECT_TRUE(std::isnan(odd[0]));
  EXPECT_EQ(odd[1], inf);
  EXPECT_EQ(odd[2], -inf);
  EXPECT_EQ(all("u8"), (std::vector<double>{255.0, 0.0}));
  EXPECT_EQ(all("i8"), (std::vector<double>{-128.0, 127.0}));
  EXPECT_EQ(all("u32"), (std::vector<double>{4294967295.0}));
  // Values whose bytes differ show a missed swap: -300 is FE D4, which read in the wrong order
  // would be -11010.
  EXPECT_EQ(all("i16be"), (std::vector<double>{-300.0, 300.0}));
  // One rounding to nearest, ties to even.
  EXPECT_EQ(all("u64"), (std::vector<double>{18446744073709551616.0, 9223372036854775808.0,
                                             9223372036854777856.0}));
  // Above 2^53 doubles are 2 apart, so 2^53 + 1 would be a tie that goes to the even 2^53. The
  // lowest int64_t, -2^63, is a power of two and converts exactly.
  EXPECT_EQ(all("i64"), (std::vector<double>{9007199254740992.0, -9223372036854775808.0}));
  // Unwritten chunks read as the fill value, zeros without one.
  for (const auto& [name, value] : {std::pair<std::string, double>{"unwritten_fill", 7.0}, {"unwritten", 0.0}}) {
    auto r = read(name, Selection{AxisSelection::All(), AxisSelection::All()});
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r.value().shape(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(r.value().values(), std::vector<double>(6, value)) << name;
  }
}

TEST_F(SlabF64, SelectionsAndRefusals) {
  // The cube is 2 x 3 x 4 and holds 12 * z + 4 * y + x. Plane 1 with x at 1 and 3 (step 2, stop 4)
  // starts with 13 and 15, and each further row adds 4.
  auto plane = read("cube", Selection{AxisSelection::Index(1), AxisSelection::All(), AxisSelection::Slice(1, 4, 2)});
  ASSERT_TRUE(plane) << plane.error().message();
  EXPECT_EQ(plane.value().shape(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(plane.value().values(), (std::vector<double>{13, 15, 17, 19, 21, 23}));
  // A slice that starts at the end of its axis, here 2 of 2, is an empty read and not an error;
  // the other axes keep their lengths in the shape.
  auto empty = read("cube", Selection{AxisSelection::Slice(2, 3), AxisSelection::All(), AxisSelection::All()});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty.value().shape(), (std::vector<uint64_t>{0, 3, 4}));
  EXPECT_TRUE(empty.value().empty());

  // Gives the text of a refusal and checks its kind on the way. A read that succeeds gives
  // "<read>", so the comparison fails with a readable text.
  const auto message = [&](const std::string& name, const Selection& s) {
    auto r = read(name, s);
    if (r) return std::string("<read>");
    EXPECT_EQ(r.error().kind(), netcdf::NetcdfError::Kind::Hdf5Read);
    return r.error().message();
  };
  // Opened only for the text of its datatype, which the expected message repeats; "f16" below is
  // treated the same way.
  auto i24 = hdf5::open_dataset(file_, "i24");
  ASSERT_TRUE(i24);
  EXPECT_EQ(message("i24", Selection{AxisSelection::All()}),
            "HDF5 read error: type mismatch: expected numeric type, got " + i24.value().datatype().debug_text());
  auto f16 = hdf5::open_dataset(file_, "f16");
  ASSERT_TRUE(f16);
  EXPECT_EQ(message("f16", Selection{AxisSelection::All()}),
            "HDF5 read error: type mismatch: expected numeric type, got " + f16.value().datatype().debug_text());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the enum's description is left open.
  EXPECT_EQ(message("enum8", Selection{AxisSelection::All()}).rfind(
                "HDF5 read error: type mismatch: expected numeric type, got Enum", 0),
            0u);
  EXPECT_EQ(message("cube", Selection{AxisSelection::All(), AxisSelection::All()}),
            "HDF5 read error: invalid data: slice has 2 dimensions but dataset has 3");
}

}  // namespace
