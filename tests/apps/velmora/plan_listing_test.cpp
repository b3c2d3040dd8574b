// A read plan lists each variable's chunks once for all its reads: the reads it plans look their chunks up
// in that listing instead of walking the chunk index again, so after the plan starts the file is read for
// the chunks' stored bytes alone, each once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "netcdf/nc4/nc4_file.h"
#include "netcdf/nc_file.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/read_plan.h"
#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using common::AxisSelection;

TEST(ReadPlan, EachChunkIndexIsWalkedOnceAndEachChunkReadOnce) {
  constexpr uint64_t kLevels = 12;
  const fs::path dir = tape_test::scratch() / "plan_listing";
  fs::create_directories(dir);
  // One chunk per level, each level read its own, and blocks of levels and rows that several reads share.
  for (const std::string chunking : {"level", "blocks"}) {
    SCOPED_TRACE(chunking);
    const fs::path tape = dir / ("wrfout_d01_2024-01-01_06:00:00." + chunking);
    tape_test::make_tape(tape, "--rows 40 --cols 80 --levels " + std::to_string(kLevels) +
                                   " --format NETCDF4 --deflate 1 --shuffle --chunking " + chunking);
    auto opened = netcdf::open_tape(tape.string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    const netcdf::NetcdfFile& file = opened->file;
    auto p = file.lookup("P");
    ASSERT_TRUE(p.ok() && p->has_value());
    const netcdf::NetcdfVariable& var = **p;
    const auto& h5 = file.file()->nc4()->hdf5;
    const auto* storage = dynamic_cast<const hdf5::FileStorage*>(h5->storage.get());
    ASSERT_NE(storage, nullptr);
    auto dataset = hdf5::open_dataset(h5, "P");
    ASSERT_TRUE(dataset.ok());

    netcdf::ReadPlan plan(file);
    std::vector<netcdf::Selection> levels;
    for (uint64_t k = 0; k < kLevels; ++k) {
      levels.push_back({AxisSelection::Index(0), AxisSelection::Index(k), AxisSelection::All(), AxisSelection::All()});
      plan.read(var, levels.back());
      plan.end_step();
    }
    // Listed whole here, as the plan lists it at its start (which then finds the listing made): from here on
    // the file is read for stored chunks only, the decodes ahead the start begins included.
    const auto whole = dataset->chunk_locations(nullptr);
    ASSERT_TRUE(whole.ok());
    const uint64_t listed = storage->reads();
    plan.start();
    std::vector<double> out;
    for (const auto& level : levels) ASSERT_TRUE(var.read_f64(level, out).ok());
    EXPECT_EQ(dataset->location_cache->walks(), 1u) << "the chunk index was walked again";
    EXPECT_EQ(storage->reads() - listed, whole->size()) << "reads beside each chunk's stored bytes";
    EXPECT_EQ(plan.tally().followed, kLevels);
  }
}

}  // namespace
