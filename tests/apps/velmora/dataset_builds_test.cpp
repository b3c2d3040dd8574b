// A `static` or `frame` builds each dataset of a netCDF-4 tape once: the group tree's opens are the ones
// the variables' reads and the unlimited dimension's extents go through, however many variables the tape
// holds besides those the action reads. The datasets are counted by h5py.
#include <gtest/gtest.h>

#include <string>

#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"
#include "hdf5/dataset/detail/description.h"
#include "netcdf/open.h"
#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using tape_test::quote;

uint64_t datasets_in(const fs::path& tape, const fs::path& out) {
  const std::string count =
      "import h5py, sys\n"
      "n = []\n"
      "h5py.File(sys.argv[1], 'r').visititems(lambda k, o: n.append(k) if isinstance(o, h5py.Dataset) else None)\n"
      "open(sys.argv[2], 'w').write(str(len(n)))\n";
  tape_test::spit(out.string() + ".py", count);
  EXPECT_EQ(tape_test::shell(std::string(TOVRA_PYTHON) + " " + quote(out.string() + ".py") + " " +
                             quote(tape.string()) + " " + quote(out.string())),
            0);
  return std::stoull(tape_test::slurp(out));
}

TEST(DatasetBuilds, EachActionBuildsEveryDatasetOnce) {
  const fs::path dir = tape_test::scratch();
  // No extra variables, and more than the group tree opens on the worker pool.
  for (const int extra : {0, 300}) {
    SCOPED_TRACE(extra);
    const fs::path tape = dir / std::to_string(extra) / "wrfout_d01_2024-01-01_06:00:00";
    fs::create_directories(tape.parent_path());
    tape_test::make_tape(tape, "--format NETCDF4 --deflate 1 --rows 20 --cols 30 --levels 4 --extra-vars " +
                                   std::to_string(extra));
    const uint64_t datasets = datasets_in(tape, tape.parent_path() / "count.txt");
    ASSERT_GT(datasets, static_cast<uint64_t>(extra));
    for (const std::string action : {"static", "frame"}) {
      SCOPED_TRACE(action);
      velmora::Request request;
      request.action = action;
      request.tape = tape.string();
      request.out = (tape.parent_path() / ("pub_" + action)).string();
      request.id = "demo";
      request.init = "2024-01-01T00:00:00Z";
      const uint64_t before = hdf5::detail::dataset_builds();
      const auto r = action == "static" ? velmora::run_static(request) : velmora::run_frame(request);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(hdf5::detail::dataset_builds() - before, datasets);
    }
  }
}

}  // namespace
