// Character variables read as texts, from files the netCDF library wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "tests/netcdf/fixtures.h"

namespace {

using netcdf::NetcdfFile;
using Texts = std::vector<std::string>;

// Uses EXPECT because a fatal ASSERT returns without a value, which a function returning a
// NetcdfFile cannot do. The file is moved out of the result to the caller.
NetcdfFile open_strings(const std::string& path) {
  auto r = NetcdfFile::open(path);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
  return std::move(r).value();
}

// Runs the same expectations over three variants of each fixture, so the texts must not depend on
// the variant.
TEST(ReadStrings, TextsAsWritten) {
  // Each row of the character variable becomes one text, so the number of texts is the number of
  // records.
  const Texts three = {"2026-12-16_00:00:00", "2026-12-16_03:00:00", "2026-12-16_06:00:00"};
  const Texts two = {"2026-12-16_00:00:00", "2026-12-16_01:00:00"};
  struct Case {
    std::string file;
    std::string var;
    Texts texts;
  };
  std::vector<Case> cases;
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    cases.push_back({"types_" + tag + ".nc", "Times", three});
    cases.push_back({"types_" + tag + ".nc", "label", {"abc"}});  // one dimension: one text, NULs cut
    cases.push_back({"wrf_" + tag + ".nc", "Times", two});
    // Trailing spaces stay, trailing NULs go, an invalid byte becomes U+FFFD.
    cases.push_back({"wrf_" + tag + ".nc", "NAMES", {"ab  ", "c\xEF\xBF\xBD"}});
    cases.push_back({"norec_" + tag + ".nc", "Times", {}});  // no record yet: no text
  }
  for (const auto& c : cases) {
    const NetcdfFile f = open_strings(nctest::fixture(c.file));
    auto r = f.read_strings(c.var);
    ASSERT_TRUE(r) << c.file << " " << c.var << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.texts) << c.file << " " << c.var;
  }
  // The same texts must come from the variable itself as from the file by name. The NetcdfFile
  // here is a temporary that is gone after this statement, so the variable has to stay readable
  // without it.
  auto v = open_strings(nctest::fixture("wrf_nc5.nc")).variable("Times");
  ASSERT_TRUE(v);
  auto r = v->read_strings();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), two);
}

// Covers a variable of another type and a name that does not exist. "times" fails although this
// file has "Times", so names are matched by case.
TEST(ReadStrings, Failures) {
  const NetcdfFile f = open_strings(nctest::fixture("types_nc6.nc"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fix_i2", "NetCDF read error: type mismatch: expected Char, got Short"},
      {"scalar_d", "NetCDF read error: type mismatch: expected Char, got Double"},
      {"times", "NetCDF read error: variable not found: times"},
  };
  for (const auto& [var, message] : cases) {
    auto r = f.read_strings(var);
    ASSERT_FALSE(r) << var;
    EXPECT_EQ(r.error().message(), message);
  }
}

// The file is cut before it is opened. Its header is intact, so opening succeeds and the fault
// appears only when the texts are read.
TEST(ReadStrings, TruncatedInsideTheSecondRecord) {
  for (const std::string tag : {"nc3", "nc6", "nc5"}) {
    const std::string source = nctest::fixture("wrf_" + tag + ".nc");
    const NetcdfFile intact = open_strings(source);
    const auto* classic = netcdf::detail::classic_file_of(intact);
    ASSERT_NE(classic, nullptr);
    const auto* times = classic->root.find_variable_by_path("Times");
    ASSERT_NE(times, nullptr);
    // The distance from one record's values of a variable to the next record's.
    auto stride = classic->record_size();
    ASSERT_TRUE(stride);
    auto bytes = nctest::read_bytes(source);
    // The offset plus one stride is where the second record's text starts, so 5 of its 19
    // characters remain and the first record is whole.
    bytes.resize(times->data_offset + stride.value() + 5);
    const NetcdfFile cut = open_strings(nctest::write_bytes("times_cut_" + tag + ".nc", bytes));
    auto r = cut.read_strings("Times");
    // The read fails as a whole instead of returning the first text. Records are numbered from 0,
    // so the message names the second one as record 1.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NetCDF read error: invalid data: record 1 for variable 'Times' extends beyond file");
  }
}

}  // namespace
