/*
 * Checks how velmora reads netCDF tapes: variable values and their shapes, ranges and declared
 * read plans, scale and offset, surface planes and rain totals, the longitude-latitude grid and
 * the valid time. The suite's setup describes its fixtures in one JSON list and has the Python
 * generator write them into a directory shared through a static pointer. The fixture tests open
 * those files by name and compare exact values or whole error texts, so a change to a fixture or
 * to a message's wording shows up here. The grid arithmetic is also tested directly on plain
 * vectors, without a file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>

#include "apps/velmora/tape.h"
#include "common/axis_selection.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/read_plan.h"
#include "tape_test_support.h"
#include "tests/support/tape_variable.h"

namespace velmora {
namespace {

using tape_test::fs::path;

// Small files written once by netCDF4-python, each showing one reading rule.
class TapeRead : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The layouts are assembled as JSON text by hand,
  // so quotes, brackets and the commas between entries must stay balanced or the generator cannot
  // parse the list.
  static void SetUpTestSuite() {
    // One directory per process: ctest runs each test in its own process, possibly in parallel.
    dir_ = new path(path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / ("TapeRead-" + std::to_string(::getpid())));
    // Process ids are reused, so a directory of the same name may remain from an earlier run. It
    // is emptied first to keep old files out of this one.
    tape_test::fs::remove_all(*dir_);
    tape_test::fs::create_directories(*dir_);
    // A global quarter-degree axis from -180 to 179.75: 1440 steps of 0.25 make exactly 360
    // degrees. The six decimals of std::to_string hold these values without rounding.
    std::string lon1440 = "[";
    for (int i = 0; i < 1440; ++i) lon1440 += (i ? "," : "") + std::to_string(-180.0 + 0.25 * i);
    lon1440 += "]";
    // Row centres from north to south, 89.75 down to 89.75 - 0.5 * 359 = -89.75. The descending
    // order is what makes g_quarter.nc expect a flip.
    std::string lat360 = "[";
    for (int i = 0; i < 360; ++i) lat360 += (i ? "," : "") + std::to_string(89.75 - 0.5 * i);
    lat360 += "]";
    // A regional axis from 10 to 34.75. Its 100 steps of 0.25 cover 25 degrees, far short of a
    // circle.
    std::string regional = "[";
    for (int i = 0; i < 100; ++i) regional += (i ? "," : "") + std::to_string(10.0 + 0.25 * i);
    regional += "]";
    const std::string d = dir_->string() + "/";
    // Describes a file that holds just the two coordinate variables. Apart from the name, the
    // arguments are pasted in as raw JSON, so the caller supplies the brackets and quotes, and may
    // pass "iota" in quotes in place of a list.
    const auto grid = [&](const std::string& name, const std::string& lat_dims, const std::string& lats,
                          const std::string& lon_dims, const std::string& lons, const std::string& dims) {
      return "{\"out\":\"" + d + name + "\",\"dims\":" + dims + ",\"vars\":[" +
             "{\"name\":\"XLAT\",\"dims\":" + lat_dims + ",\"values\":" + lats + ",\"records\":1}," +
             "{\"name\":\"XLONG\",\"dims\":" + lon_dims + ",\"values\":" + lons + ",\"records\":1}]}";
    };
    // A null length makes the dimension unlimited. The dimension of length one serves the
    // single-row grid and gives coordinates a third axis that is not a record axis.
    const std::string vec_dims = "[[\"lat\",3],[\"lon\",4],[\"one\",1],[\"Time\",null]]";
    // DateStrLen is 19 because a stamp such as 2024-01-01_06:00:00 has 19 characters.
    const std::string times_dims = "[[\"Time\",null],[\"DateStrLen\",19],[\"a\",2]]";
    // Describes a file with an optional Times variable beside a small record variable X. Empty
    // text leaves Times out, and the comma goes with it so that the JSON stays valid.
    const auto timed = [&](const std::string& name, const std::string& times_var) {
      return "{\"out\":\"" + d + name + "\",\"dims\":" + times_dims + ",\"vars\":[" + times_var +
             (times_var.empty() ? "" : ",") +
             "{\"name\":\"X\",\"dims\":[\"Time\",\"a\"],\"values\":[1,2],\"records\":1}]}";
    };
    // The same layout as netCDF-4, where Times holds one-byte strings, one per character.
    const auto nc4 = [](const std::string& layout) { return "{\"format\":\"NETCDF4\"," + layout.substr(1); };
    // Each fixture isolates one rule by its content. The file whose name says 2024 holds a Times
    // of 2030, so the result tells which source was used. In the split files the two 19-character
    // records end and begin with halves of a stamp: joined they would spell 2024-01-01_09:00:00,
    // which exposes a reader that runs past the first record. The wide file puts an impossible
    // date and a real one into the same 40-character record.
    const std::string files =
        "[{\"out\":\"" + d + "vars.nc\",\"dims\":[[\"Time\",null],[\"a\",2],[\"b\",3],[\"times\",2],"
        "[\"bottom_top\",2],[\"x\",1]],\"vars\":["
        "{\"name\":\"REC\",\"dims\":[\"Time\",\"a\",\"b\"],\"records\":3,\"values\":\"iota\"},"
        "{\"name\":\"FIVE\",\"dims\":[\"times\",\"a\"],\"values\":\"iota\"},"
        "{\"name\":\"BT\",\"dims\":[\"bottom_top\",\"a\"],\"values\":\"iota\"},"
        "{\"name\":\"SCALED\",\"type\":\"i2\",\"dims\":[\"a\",\"b\"],\"values\":[1234,-7,0,1,2,3],"
        "\"attrs\":{\"scale_factor\":0.01}},"
        "{\"name\":\"NEGZERO\",\"dims\":[\"a\",\"b\"],\"values\":[0.1,-0.0,1e-300,3,4,5],"
        "\"attrs\":{\"scale_factor\":1.0,\"add_offset\":-0.0}},"
        "{\"name\":\"TEXTSCALE\",\"dims\":[\"a\",\"b\"],\"values\":[0,1,2,3,4,5],"
        "\"attrs\":{\"scale_factor\":\"2\",\"add_offset\":[1.5,100.0],\"add_offset2\":7}},"
        "{\"name\":\"FLOATSCALE\",\"type\":\"i4\",\"dims\":[\"a\",\"b\"],\"values\":[10,20,30,40,50,60],"
        "\"attr_type\":\"f4\",\"attrs\":{\"scale_factor\":0.1,\"add_offset\":-2.5}},"
        "{\"name\":\"BAD3\",\"dims\":[\"x\",\"a\",\"b\"],\"values\":\"iota\"},"
        "{\"name\":\"SWAPPED\",\"dims\":[\"b\",\"a\"],\"values\":\"iota\"},"
        "{\"name\":\"RAINNC\",\"dims\":[\"Time\",\"a\",\"b\"],\"records\":1,\"values\":[1,2,3,4,5,6]},"
        "{\"name\":\"RAINC\",\"type\":\"i2\",\"dims\":[\"Time\",\"a\",\"b\"],\"records\":1,"
        "\"values\":[10,0,5,1,2,3],\"attrs\":{\"scale_factor\":0.1}}]}," +
        // Some of them as netCDF-4, the record variables chunked, the others contiguous.
        "{\"format\":\"NETCDF4\",\"out\":\"" + d + "vars4.nc\",\"dims\":[[\"Time\",null],[\"a\",2],[\"b\",3],"
        "[\"times\",2],[\"x\",1]],\"vars\":["
        "{\"name\":\"REC\",\"dims\":[\"Time\",\"a\",\"b\"],\"records\":3,\"values\":\"iota\"},"
        "{\"name\":\"RAINNC\",\"dims\":[\"Time\",\"b\",\"a\"],\"records\":3,\"values\":\"iota\"},"
        "{\"name\":\"FIVE\",\"dims\":[\"times\",\"a\"],\"values\":\"iota\"},"
        "{\"name\":\"SCALED\",\"type\":\"i2\",\"dims\":[\"a\",\"b\"],\"values\":[1234,-7,0,1,2,3],"
        "\"attrs\":{\"scale_factor\":0.01}},"
        "{\"name\":\"BAD3\",\"dims\":[\"x\",\"a\",\"b\"],\"values\":\"iota\"},"
        "{\"name\":\"SWAPPED\",\"dims\":[\"b\",\"a\"],\"values\":\"iota\"}]}," +
        grid("g_ok.nc", "[\"lat\"]", "[-60,0,60]", "[\"lon\"]", "[0,90,180,270]", vec_dims) + "," +
        grid("g_ns.nc", "[\"Time\",\"lat\",\"lon\"]", "[60,60,60,60,0,0,0,0,-60,-60,-60,-60]",
             "[\"Time\",\"lat\",\"lon\"]", "[0,90,180,270,0,90,180,270,0,90,180,270]", vec_dims) + "," +
        grid("g_closed.nc", "[\"lat\"]", "[-60,0,60]", "[\"lon\"]", "[0,90,180,270,360]",
             "[[\"lat\",3],[\"lon\",5]]") + "," +
        grid("g_regional.nc", "[\"lat\"]", "[-60,0,60]", "[\"lon\"]", regional, "[[\"lat\",3],[\"lon\",100]]") + "," +
        grid("g_wrap.nc", "[\"lat\"]", "[-60,0,60]", "[\"lon\"]", "[170,-100,-10,80]", vec_dims) + "," +
        grid("g_shift.nc", "[\"lat\"]", "[-60,0,60]", "[\"lon\"]", "[180,270,360,450]", vec_dims) + "," +
        grid("g_onerow.nc", "[\"one\"]", "[10]", "[\"lon\"]", "[0,90,180,270]", vec_dims) + "," +
        grid("g_nan.nc", "[\"lat\"]", "[-60,null,60]", "[\"lon\"]", "[0,90,180,270]", vec_dims) + "," +
        grid("g_rank3.nc", "[\"one\",\"lat\",\"lon\"]", "\"iota\"", "[\"lon\"]", "[0,90,180,270]", vec_dims) + "," +
        grid("g_lonrank3.nc", "[\"lat\"]", "[-60,0,60]", "[\"one\",\"lat\",\"lon\"]", "\"iota\"", vec_dims) + "," +
        grid("g_quarter.nc", "[\"lat\"]", lat360, "[\"lon\"]", lon1440, "[[\"lat\",360],[\"lon\",1440]]") + "," +
        timed("wrfout_d01_2024-01-01_06:00:00",
              "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
              "\"strings\":[\"2030-05-05_05:05:05\"]}") + "," +
        timed("wrfout_d01_2024-01-01_06_00_00", "") + "," +
        timed("plain.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                          "\"strings\":[\"2024-01-01_06:00:00\",\"2024-01-01_07:00:00\"]}") + "," +
        timed("feb30.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                          "\"strings\":[\"2024-02-30_00:00:00\",\"2024-03-01_01:00:00\"]}") + "," +
        nc4(timed("plain4.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                               "\"strings\":[\"2024-01-01_06:00:00\",\"2024-01-01_07:00:00\"]}")) + "," +
        nc4(timed("later4.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                               "\"strings\":[\"xxxxxxxxxxxxxxxxxxx\",\"2024-01-01_09:00:00\"]}")) + "," +
        nc4(timed("split4.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                               "\"strings\":[\"xxxxxxxxxx2024-01-0\",\"1_09:00:00xxxxxxxxx\"]}")) + "," +
        timed("later.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                          "\"strings\":[\"xxxxxxxxxxxxxxxxxxx\",\"2024-01-01_09:00:00\"]}") + "," +
        timed("split.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                          "\"strings\":[\"xxxxxxxxxx2024-01-0\",\"1_09:00:00xxxxxxxxx\"]}") + "," +
        "{\"out\":\"" + d + "feb30_wide.nc\",\"dims\":[[\"Time\",null],[\"DateStrLen\",40]],\"vars\":["
        "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
        "\"strings\":[\"2024-02-30_00:00:00 2024-03-01_01:00:00\",\"2024-05-05_05:05:05\"]}]}," +
        timed("badtimes.nc", "{\"name\":\"Times\",\"type\":\"S1\",\"dims\":[\"Time\",\"DateStrLen\"],"
                             "\"strings\":[\"no timestamp here!\"]}") + "," +
        timed("numtimes.nc", "{\"name\":\"Times\",\"dims\":[\"Time\",\"a\"],\"values\":[2024,1],\"records\":1}") +
        "," + timed("notimes.nc", "") + "," +
        // No record written yet: the record dimension has length 0 and nothing to resolve it from.
        "{\"out\":\"" + d + "norecords.nc\",\"dims\":" + vec_dims + ",\"vars\":["
        "{\"name\":\"XLAT\",\"dims\":[\"Time\",\"lat\"],\"values\":[],\"records\":0},"
        "{\"name\":\"XLONG\",\"dims\":[\"lon\"],\"values\":[0,90,180,270]}]}]";
    // One call writes the whole list, so the suite pays for starting Python and importing netCDF4
    // once instead of once per file.
    tape_test::make_custom(*dir_, files);
  }
  // The directory is removed before the path is deleted, since removing it still reads the path.
  static void TearDownTestSuite() {
    tape_test::fs::remove_all(*dir_);
    delete dir_;
  }

  // Uses EXPECT because a fatal gtest assertion returns without a value and so cannot stand in a
  // function that returns the open file. A failed open is reported with the name of the file.
  static netcdf::NetcdfFile open(const std::string& name) {
    auto f = netcdf::NetcdfFile::open((*dir_ / name).string());
    EXPECT_TRUE(f.ok()) << name << ": " << (f.ok() ? "" : f.error().message());
    return std::move(f).value();
  }

  // Shared by the tests of the suite: set in SetUpTestSuite, released in TearDownTestSuite, and
  // valid only between the two. It is static because gtest builds a new fixture object for each
  // test.
  static path* dir_;
};

path* TapeRead::dir_ = nullptr;

// Gives 0, 1, ... n - 1, the values expected of fixture variables filled with "iota"; zero gives
// an empty vector.
std::vector<double> iota(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  return v;
}

// REC is stored as 3 x 2 x 3 and must come back as 2 x 3 with the values 0 to 5. RAINNC has a
// single record, and its record axis is dropped in the same way.
TEST_F(TapeRead, TimeAxisDropsToTheFirstRecord) {
  const auto tape = open("vars.nc");
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"REC", {2, 3}, iota(6)},          // three records, the first kept
      {"FIVE", {2, 2}, iota(4)},         // "times" is not the record axis
      {"BT", {2, 2}, iota(4)},           // nor is bottom_top
      {"RAINNC", {2, 3}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const auto a = tovra_test::read_tape_variable(tape, c.name);
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->shape, c.shape) << c.name;
    EXPECT_EQ(a->values, c.values) << c.name;
  }
}

TEST_F(TapeRead, RangesOfTheFirstRecordInAnyShape) {
  const auto tape = open("vars.nc");
  // Every range of every variable, in shapes of one to three axes (with and without a record axis, with
  // scale and offset), against the same values read whole.
  for (const char* name : {"REC", "FIVE", "BAD3", "SWAPPED", "SCALED", "TEXTSCALE"}) {
    const auto v = TapeVariable::look_up_needed(tape, name);
    ASSERT_TRUE(v.ok()) << v.error();
    // The whole read is the reference for the ranges below, so this test checks that the two ways
    // of reading agree; the values themselves are checked in other tests.
    const auto all = v->read_all();
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all->size(), v->value_count()) << name;
    std::vector<double> out;
    // The start may equal the size, so the empty range just past the last value is read too. Six
    // values give 7 + 6 + ... + 1 = 28 ranges.
    for (uint64_t first = 0; first <= all->size(); ++first) {
      for (uint64_t count = 0; first + count <= all->size(); ++count) {
        // The same vector is passed to each read and compared whole, so a read has to replace what
        // the previous one left there, also when the range is empty.
        ASSERT_TRUE(v->read(TapePart::values(first, count), out).ok()) << name;
        EXPECT_EQ(out, std::vector<double>(all->begin() + static_cast<std::ptrdiff_t>(first),
                                           all->begin() + static_cast<std::ptrdiff_t>(first + count)))
            << name << " " << first << "+" << count;
      }
    }
    // Starting at 1 with the full count reaches one value past the end. That must be an error, not
    // a shortened result.
    const auto beyond = v->read(TapePart::values(1, all->size()), out);
    ASSERT_FALSE(beyond.ok()) << name;
  }
}

// A read follows the plan only when it makes the very selections that were declared for it: every part of
// every variable of a netCDF-4 tape (chunked record variables and contiguous ones), declared in order and
// then read in that order, is read as planned, and gives what the same part gives read without a plan.
TEST_F(TapeRead, EveryPartIsReadAsItWasDeclared) {
  const auto tape = open("vars4.nc");
  for (const char* name : {"REC", "FIVE", "BAD3", "SWAPPED", "SCALED", "RAINNC"}) {
    SCOPED_TRACE(name);
    const auto v = TapeVariable::look_up_needed(tape, name);
    ASSERT_TRUE(v.ok()) << v.error();
    // The parts are kept in one list, because the reads without a plan, the declarations and the
    // planned reads must go through them in the same order.
    std::vector<TapePart> parts = {TapePart::whole()};
    // The first and the last index of the last axis, every other axis whole.
    const size_t rank = v->shape().size();
    // The lines below take the last axis and subtract one from the rank, which needs at least one
    // axis.
    ASSERT_GT(rank, 0u);
    // For a shape of [2, 3] this picks columns 0 and 2, each a selection that is not contiguous in
    // row order.
    for (const uint64_t i : {uint64_t{0}, v->shape().back() - 1}) {
      common::Selection s(rank - 1, common::AxisSelection::All());
      s.push_back(common::AxisSelection::Index(i));
      parts.push_back(TapePart::at(s));
    }
    // Ranges of at least one value. In a 2 x 3 variable the range of 4 values from index 1 takes
    // the end of the first row and the start of the second, so it crosses rows.
    for (uint64_t first = 0; first < v->value_count(); ++first) {
      for (uint64_t count = 1; first + count <= v->value_count(); ++count) parts.push_back(TapePart::values(first, count));
    }
    // These reads come before the plan exists, so they give a reference that owes nothing to
    // planning.
    std::vector<std::vector<double>> unplanned(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) ASSERT_TRUE(v->read(parts[i], unplanned[i]).ok()) << i;

    netcdf::ReadPlan plan(tape);
    // The comparison is meant for a tape whose reads are planned, so the test stops if this one
    // needs no plan.
    ASSERT_TRUE(plan.needed());
    for (const TapePart& part : parts) {
      // Each part is declared and closed as a step of its own, in the order in which the loop
      // after start() reads it.
      v->declare(plan, part);
      plan.end_step();
    }
    // Declaring ends here. From now on the reads are matched against the declarations, so nothing
    // else may read the tape before the loop is done.
    plan.start();
    std::vector<double> out;
    for (size_t i = 0; i < parts.size(); ++i) {
      ASSERT_TRUE(v->read(parts[i], out).ok()) << i;
      EXPECT_EQ(out, unplanned[i]) << i;
    }
    // Equal values alone would not show that the plan was used, since a read outside the plan
    // could return the same numbers. The tally tells the two apart.
    const netcdf::detail::PlanTally tally = netcdf::detail::plan_tally(plan);
    // A run across rows is several selections, each declared and read.
    EXPECT_GT(tally.declared, parts.size());
    // Equality means that no declared selection was left unread. Together with the zero below, it
    // shows that declaring and reading split a part into the same selections.
    EXPECT_EQ(tally.followed, tally.declared);
    EXPECT_EQ(tally.passed_over, 0u);
  }
}

// Results are compared exactly, so the expected values repeat the arithmetic in its order: stored
// value times scale, then plus offset. Another order could differ in the last bit.
TEST_F(TapeRead, ScaleAndOffset) {
  const auto tape = open("vars.nc");
  const auto scaled = tovra_test::read_tape_variable(tape, "SCALED");
  ASSERT_TRUE(scaled.ok());
  const std::vector<double> stored = {1234, -7, 0, 1, 2, 3};
  // SCALED has no add_offset, which counts as 0.0; the stored 1234 becomes 1234 * 0.01 + 0.0,
  // about 12.34.
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(scaled->values[i], stored[i] * 0.01 + 0.0) << i;

  const auto negzero = tovra_test::read_tape_variable(tape, "NEGZERO");
  ASSERT_TRUE(negzero.ok());
  // Compared as bits because -0.0 == 0.0 is true. With an offset of -0.0 the sum -0.0 * 1.0 + -0.0
  // keeps its sign, whereas adding +0.0 would lose it.
  EXPECT_EQ(std::bit_cast<uint64_t>(negzero->values[1]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(negzero->values[0], 0.1);
  // Too small for a float, so this value would become zero if the data passed through single
  // precision on the way.
  EXPECT_EQ(negzero->values[2], 1e-300);

  // A text scale_factor counts as 1.0; the first add_offset value is used.
  const auto text = tovra_test::read_tape_variable(tape, "TEXTSCALE");
  ASSERT_TRUE(text.ok());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(text->values[i], static_cast<double>(i) * 1.0 + 1.5) << i;

  // Float attributes widen exactly before the arithmetic.
  const auto f = tovra_test::read_tape_variable(tape, "FLOATSCALE");
  ASSERT_TRUE(f.ok());
  // The float 0.1f widens to about 0.1000000015, not to the double 0.1. The first value is
  // therefore about -1.499999985 and not -1.5, and an exact comparison sees the difference.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f->values[i], static_cast<double>(10 * (i + 1)) * static_cast<double>(0.1f) + -2.5) << i;
  }
}

TEST_F(TapeRead, MissingVariablesAndPlaneShapes) {
  const auto tape = open("vars.nc");
  // Messages about a missing variable begin with the full path of the tape.
  const std::string p = (*dir_ / "vars.nc").string();
  const auto missing = tovra_test::read_tape_variable(tape, "NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), p + " has no NOPE, which the velmora needs");

  EXPECT_TRUE(read_surface_plane(tape, "SWAPPED", 6).ok());  // [3, 2] holds six cells
  struct Case {
    const char* name;
    uint64_t cells;
    std::string message;
  };
  // BAD3 holds six cells but is refused for its three axes: its leading axis has length one and is
  // not a record axis, so it stays. REC shows that the shape in the message is the one left after
  // the record axis is dropped.
  const std::vector<Case> cases = {
      {"BAD3", 6, "BAD3: expected a 6-cell surface plane, got [1, 2, 3]"},
      {"REC", 7, "REC: expected a 7-cell surface plane, got [2, 3]"},
      {"NOPE", 6, p + " has no NOPE, which the velmora needs"},
  };
  for (const auto& c : cases) {
    const auto r = read_surface_plane(tape, c.name, c.cells);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message);
  }
  const auto rain = read_rain_total(tape, 6);
  ASSERT_TRUE(rain.ok()) << rain.error();
  const std::vector<double> nc = {1, 2, 3, 4, 5, 6}, c = {10, 0, 5, 1, 2, 3};
  // The total adds RAINC, after its scale of 0.1, to the unscaled RAINNC. The first cell is 10 *
  // 0.1 + 1 = 2 and the third is 5 * 0.1 + 3 = 3.5.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*rain)[i], c[i] * 0.1 + nc[i]) << i;
}

TEST_F(TapeRead, GridTable) {
  // The grid is initialised in the order nlon, nlat, lon0, lat0, dlon, dlat.
  struct Case {
    const char* file;
    VizarGrid grid;
    bool flip;
  };
  // Latitude starts at the southern row whichever way the file stores it, and flip records that
  // the rows came north first. g_wrap steps from 170 to -100, which is 90 degrees eastward once
  // wrapped. g_shift starts at 180, which is reported as -180.
  const std::vector<Case> ok = {
      {"g_ok.nc", {4, 3, 0.0, -60.0, 90.0, 60.0}, false},
      {"g_ns.nc", {4, 3, 0.0, -60.0, 90.0, 60.0}, true},
      {"g_wrap.nc", {4, 3, 170.0, -60.0, 90.0, 60.0}, false},
      {"g_shift.nc", {4, 3, -180.0, -60.0, 90.0, 60.0}, false},
      {"g_quarter.nc", {1440, 360, -180.0, -89.75, 0.25, 0.5}, true},
  };
  for (const auto& c : ok) {
    const auto g = read_tape_grid(open(c.file));
    ASSERT_TRUE(g.ok()) << c.file << ": " << g.error();
    EXPECT_EQ(g->rows, c.grid.nlat) << c.file;
    EXPECT_EQ(g->cols, c.grid.nlon) << c.file;
    EXPECT_EQ(g->flip, c.flip) << c.file;
    EXPECT_EQ(g->grid.nlon, c.grid.nlon) << c.file;
    EXPECT_EQ(g->grid.nlat, c.grid.nlat) << c.file;
    EXPECT_EQ(g->grid.lon0, c.grid.lon0) << c.file;
    EXPECT_EQ(g->grid.lat0, c.grid.lat0) << c.file;
    EXPECT_EQ(g->grid.dlon, c.grid.dlon) << c.file;
    EXPECT_EQ(g->grid.dlat, c.grid.dlat) << c.file;
  }
  // A periodic grid has columns times step equal to 360. The closed grid repeats its first
  // meridian, so 5 x 90 gives 450, and the regional one reaches 25. The null latitude in g_nan.nc
  // fails the check for finite coordinates, with the same message as the single row.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"g_closed.nc", "the tape grid is not periodic in longitude (5 x 90 degrees)"},
      {"g_regional.nc", "the tape grid is not periodic in longitude (100 x 0.25 degrees)"},
      {"g_onerow.nc", "tape grid needs finite coordinates and at least two rows and columns"},
      {"g_nan.nc", "tape grid needs finite coordinates and at least two rows and columns"},
      {"g_rank3.nc", "XLAT must be a vector or a plane"},
      {"g_lonrank3.nc", "XLONG must be a vector or a plane"},
      {"vars.nc", (*dir_ / "vars.nc").string() + " has no XLAT, which the velmora needs"},
      // XLAT is there, but its records cannot be counted.
      {"norecords.nc", (*dir_ / "norecords.nc").string() + ": unlimited dimension Time has an unresolved zero length"},
  };
  for (const auto& [file, message] : bad) {
    const auto g = read_tape_grid(open(file));
    ASSERT_FALSE(g.ok()) << file;
    EXPECT_EQ(g.error(), message) << file;
  }
}

// Numbers in messages are written without an exponent, however small or large. Longitudes are
// wrapped into the range from -180 up to but not including 180, so 180 becomes -180 and 539
// becomes 179.
TEST(GridCoordinates, MedianStepAndPlainNumbers) {
  EXPECT_EQ(plain_shortest_decimal(1.0), "1");
  EXPECT_EQ(plain_shortest_decimal(0.25), "0.25");
  EXPECT_EQ(plain_shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_shortest_decimal(-2.5e16), "-25000000000000000");
  EXPECT_EQ(wrap_longitude(180.0), -180.0);
  EXPECT_EQ(wrap_longitude(-180.0), -180.0);
  EXPECT_EQ(wrap_longitude(539.0), 179.0);
  // An even number of steps takes the mean of the middle two: steps 4, 1, 3 and 2 have median 2.5.
  const auto g = grid_from_coordinates({0.0, 1.0}, {0.0, 4.0, 5.0, 8.0, 10.0});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "the tape grid is not periodic in longitude (5 x 2.5 degrees)");
  // 72 columns whose steps wrap through the antimeridian still close the circle.
  std::vector<double> lons;
  // The 72 steps of 5 degrees make 360. Column 16 would be at 180 and is stored as -180, so the
  // raw difference from 175 is -355 and counts as 5 only when steps are wrapped.
  for (int i = 0; i < 72; ++i) lons.push_back(wrap_longitude(100.0 + 5.0 * i));
  const auto closed = grid_from_coordinates({-1.0, 1.0}, lons);
  ASSERT_TRUE(closed.ok()) << closed.error();
  // The origin is the first column as given, not the smallest longitude, which here is -180.
  EXPECT_EQ(closed->grid.lon0, 100.0);
  EXPECT_EQ(closed->grid.dlon, 5.0);
}

TEST_F(TapeRead, ValidTimeFromNameOrTimes) {
  // No value in valid means that reading the time must fail.
  struct Case {
    const char* file;
    std::optional<std::string> valid;
  };
  // The hour, minute and second in a file name may be separated by colons or by underscores. The
  // same Times contents are tried in the classic and the netCDF-4 layout, and both must give the
  // same answer.
  const std::vector<Case> cases = {
      {"wrfout_d01_2024-01-01_06:00:00", "2024-01-01T06:00:00Z"},  // the name wins over Times
      {"wrfout_d01_2024-01-01_06_00_00", "2024-01-01T06:00:00Z"},
      {"plain.nc", "2024-01-01T06:00:00Z"},
      // Only the first record counts: its fields are the ones published.
      {"feb30.nc", std::nullopt},                  // the second record's time describes other fields
      {"later.nc", std::nullopt},
      {"split.nc", std::nullopt},                  // a time spelled across two records
      {"feb30_wide.nc", "2024-03-01T01:00:00Z"},  // a day that does not exist is skipped within the record
      {"plain4.nc", "2024-01-01T06:00:00Z"},
      {"later4.nc", std::nullopt},
      {"split4.nc", std::nullopt},
      {"badtimes.nc", std::nullopt},
      {"numtimes.nc", std::nullopt},
      {"notimes.nc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = read_valid_time(open(c.file));
    if (c.valid) {
      ASSERT_TRUE(t.ok()) << c.file << ": " << t.error();
      EXPECT_EQ(format_valid_time(*t), *c.valid) << c.file;
    } else {
      ASSERT_FALSE(t.ok()) << c.file;
      // The message is the same whether Times is absent, numeric or without a usable stamp in its
      // first record.
      EXPECT_EQ(t.error(), (*dir_ / c.file).string() + ": no valid time in its name or its Times");
    }
  }
}

}  // namespace
}  // namespace velmora
