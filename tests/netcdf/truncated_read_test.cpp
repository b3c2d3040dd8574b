// A file that shrinks after it was opened: every read that reaches past the new end is an error value
// with a clear text, never a signal, whether the file shrinks before the read or while it runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/variable.h"
#include "tests/netcdf/fixtures.h"

namespace {

namespace fs = std::filesystem;
using netcdf::NetcdfFile;

constexpr std::string_view kShrank = "NetCDF read error: I/O error: the file shrank while it was read: ";

std::string copy_fixture(const std::string& name, const std::string& as) {
  const std::string path = nctest::scratch(as);
  fs::copy_file(nctest::fixture(name), path, fs::copy_options::overwrite_existing);
  return path;
}

TEST(TruncatedRead, ShrunkBetweenOpenAndReadIsAnError) {
  struct Case {
    std::string fixture;
    std::string variable;
    bool text;      // read as texts rather than numbers
    uint64_t keep;  // bytes of the variable's first block left in place
  };
  const std::vector<Case> cases = {
      {"large_nc3.nc", "big", false, 3 << 20},   // record variable, large blocks: cut in a later piece
      {"large_nc3.nc", "big_fixed", false, 0},   // fixed variable, cut at its first byte
      {"large_nc5.nc", "big", false, 1},
      {"wrf_nc3.nc", "T2", false, 5},            // a small file: one read covers the variable
      {"wrf_nc3.nc", "Times", true, 7},
      {"wrf_nc6.nc", "NAMES", true, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = copy_fixture(c.fixture, "shrunk" + std::to_string(n++) + ".nc");
    auto f = NetcdfFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    auto v = f->variable(c.variable);
    ASSERT_TRUE(v) << c.variable;
    uint64_t offset = 0;
    for (const auto& var : netcdf::detail::classic_file_of(*f)->root.variables) {
      if (var.name == c.variable) offset = var.data_offset;
    }
    ASSERT_GT(offset, 0u);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(offset + c.keep)), 0);
    std::string message;
    if (c.text) {
      auto r = v->read_strings();
      ASSERT_FALSE(r) << c.fixture << " " << c.variable;
      message = r.error().message();
    } else {
      auto r = v->read_f64();
      ASSERT_FALSE(r) << c.fixture << " " << c.variable;
      message = r.error().message();
    }
    EXPECT_EQ(message.substr(0, kShrank.size()), kShrank) << message;
    EXPECT_NE(message.find("bytes when opened"), std::string::npos) << message;
  }
}

// A netCDF-4 tape cut after its metadata was read: the read of the data gives the classic reader's text.
TEST(TruncatedRead, ShrunkNetcdf4IsTheSameError) {
  const std::string path = copy_fixture("netcdf4.nc", "shrunk_nc4.nc");
  uint64_t data_at = 0;
  {
    auto h = hdf5::Hdf5File::open(path);
    ASSERT_TRUE(h.ok()) << h.error().message();
    auto d = hdf5::open_dataset(*h, "T2");
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto* c = hdf5::detail::description(*d).layout.as<hdf5::DataLayout::Contiguous>();
    ASSERT_NE(c, nullptr);
    data_at = c->address;
  }
  auto f = NetcdfFile::open(path);
  ASSERT_TRUE(f) << f.error().message();
  auto v = f->variable("T2");
  ASSERT_TRUE(v);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(data_at + 5)), 0);
  auto r = v->read_f64();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("NetCDF read error: HDF5 error: I/O error: the file shrank while it was read: 5 of 12 bytes "
                        "at offset {}, but it had {} bytes when opened",
                        data_at, fs::file_size(nctest::fixture("netcdf4.nc"))));
}

TEST(TruncatedRead, VariablesBeforeTheCutStillRead) {
  const std::string path = copy_fixture("large_nc3.nc", "cut_after.nc");
  auto f = NetcdfFile::open(path);
  ASSERT_TRUE(f);
  // The fixed variable lies before the record section, so cutting the last records leaves it whole.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) - 1000)), 0);
  auto r = f->variable("big_fixed")->read_f64();
  ASSERT_TRUE(r) << r.error().message();
  for (uint64_t k = 0; k < r->size(); k += 997) EXPECT_EQ((*r)[k], nctest::formula_f8(k)) << k;
  EXPECT_FALSE(f->variable("big")->read_f64());
}

// The file is cut while reads run in another thread: each read either completes with the right values or
// fails with the shrink error; once the cut is done, reads fail.
TEST(TruncatedRead, ShrunkUnderARunningRead) {
  const std::string path = copy_fixture("large_nc5.nc", "racing.nc");
  auto f = NetcdfFile::open(path);
  ASSERT_TRUE(f);
  const auto v = f->variable("big");
  ASSERT_TRUE(v);
  std::atomic<bool> reading{false}, cut{false};
  std::vector<std::string> failures;
  std::thread reader([&] {
    for (;;) {
      const bool after_cut = cut.load();
      reading = true;
      auto r = v->read_f64();
      if (r) {
        if ((*r)[r->size() - 1] != nctest::formula_f4(r->size() - 1)) failures.push_back("wrong last value");
        if (after_cut) failures.push_back("read completed after the cut");
      } else {
        const std::string m = r.error().message();
        if (m.substr(0, kShrank.size()) != kShrank) failures.push_back(m);
        return;
      }
    }
  });
  while (!reading) std::this_thread::yield();
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  cut = true;
  reader.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
