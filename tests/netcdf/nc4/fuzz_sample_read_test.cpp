// The netCDF-4 view of its harness (fuzz/netcdf4_view.h) over the seeds, the kept findings and a sample of
// the corpus it grew: every variable of every group read as f64 sequentially and on the program's worker
// pool, and two views at once over one open file. Labelled tsan: under ThreadSanitizer this is the race
// check of the netCDF-4 parallel read on inputs no fixture writer produces.
#include <gtest/gtest.h>

#include <thread>

#include "fuzz/netcdf4_view.h"
#include "netcdf/netcdf_file.h"
#include "tests/support/fuzz_sample.h"

namespace {

TEST(FuzzSampleRead, EveryFileIsViewedAndTheParallelReadsAgree) {
  const auto inputs = tovra_test::fuzz_inputs("netcdf4_view_fuzz");
  ASSERT_GE(inputs.size(), 3u);
  int opened = 0;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.path.string());
    auto file = netcdf::NetcdfFile::open(input.path.string());
    if (!file) continue;
    ++opened;
    const int parallel = fuzz_netcdf4::View().run(file.value());
    // Every seed holds variables the view reads on the pool; a seed that reaches none checks nothing.
    if (input.seed) {
      EXPECT_GT(parallel, 0);
    }
  }
  EXPECT_GE(opened, 3);
}

TEST(FuzzSampleRead, TwoViewsShareOneOpenFile) {
  int files = 0;
  for (const auto& input : tovra_test::fuzz_inputs("netcdf4_view_fuzz")) {
    SCOPED_TRACE(input.path.string());
    auto file = netcdf::NetcdfFile::open(input.path.string());
    if (!file) continue;
    ++files;
    const netcdf::NetcdfFile& shared = file.value();
    int counts[2] = {0, 0};
    std::thread other([&] { counts[1] = fuzz_netcdf4::View().run(shared); });
    counts[0] = fuzz_netcdf4::View().run(shared);
    other.join();
    EXPECT_EQ(counts[0], counts[1]);
  }
  EXPECT_GE(files, 3);
}

}  // namespace
