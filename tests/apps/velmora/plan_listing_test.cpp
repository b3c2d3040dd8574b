// A read plan lists each variable's chunks once for all its reads: the reads it plans look their chunks up
// in that listing instead of walking the chunk index again, so after the plan starts the file is read for
// the chunks' stored bytes alone, each once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/velmora/opened_tape.h"
#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/nc4/nc4_file.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"
#include "netcdf/read_plan.h"
#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using common::AxisSelection;

TEST(ReadPlanListing, EachChunkIndexIsWalkedOnceAndEachChunkReadOnce) {
  constexpr uint64_t kLevels = 12;
  const fs::path dir = tape_test::scratch() / "plan_listing";
  fs::create_directories(dir);
  // One chunk per level, each level read its own, and blocks of levels and rows that several reads share.
  for (const std::string chunking : {"level", "blocks"}) {
    SCOPED_TRACE(chunking);
    const fs::path tape = dir / ("wrfout_d01_2024-01-01_06:00:00." + chunking);
    tape_test::make_tape(tape, "--rows 40 --cols 80 --levels " + std::to_string(kLevels) +
                                   " --format NETCDF4 --deflate 1 --shuffle --chunking " + chunking);
    auto opened = velmora::open_tape(tape.string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    const netcdf::NetcdfFile& file = opened->file;
    auto p = file.lookup("P");
    ASSERT_TRUE(p.ok() && p->has_value());
    const netcdf::NetcdfVariable& var = **p;
    const auto& h5 = netcdf::detail::nc4_file_of(file)->hdf5;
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
    const auto whole = hdf5::detail::chunk_locations(*dataset, nullptr);
    ASSERT_TRUE(whole.ok());
    const uint64_t listed = storage->reads();
    plan.start();
    std::vector<double> out;
    for (const auto& level : levels) ASSERT_TRUE(var.read_f64(level, out).ok());
    EXPECT_EQ(hdf5::detail::caches(*dataset).location_cache.walks(), 1u) << "the chunk index was walked again";
    EXPECT_EQ(storage->reads() - listed, whole->size()) << "reads beside each chunk's stored bytes";
    EXPECT_EQ(netcdf::detail::plan_tally(plan).followed, kLevels);
  }
}

// The reads made more than once among `reads`, each named once.
std::vector<std::pair<uint64_t, uint64_t>> read_again(const std::vector<std::pair<uint64_t, uint64_t>>& reads) {
  std::map<std::pair<uint64_t, uint64_t>, int> times;
  std::vector<std::pair<uint64_t, uint64_t>> again;
  for (const auto& read : reads) {
    if (++times[read] == 2) again.push_back(read);
  }
  return again;
}

// Each action lists a variable's chunks once, so each node of its chunk index is read once: a plan and
// the reads it planned, one read of a window over every chunk without a plan, and the whole-dataset read.
// One chunk per level on 80 levels gives a chunk B-tree of a root over two leaves or more. (A node is
// taken by two reads of its own, its fixed prefix and then the whole node, which are not the same read.)
TEST(ReadPlanListing, EachActionReadsEachIndexNodeOnce) {
  constexpr uint64_t kLevels = 80;
  const fs::path dir = tape_test::scratch() / "plan_index_nodes";
  fs::create_directories(dir);
  const fs::path tape = dir / "wrfout_d01_2024-01-01_06:00:00";
  tape_test::make_tape(tape, "--rows 8 --cols 16 --levels " + std::to_string(kLevels) +
                                 " --format NETCDF4 --deflate 1 --shuffle --chunking level");
  for (const std::string action : {"plan", "window", "raw"}) {
    SCOPED_TRACE(action);
    netcdf::TapeOptions options;
    const auto watch = std::make_shared<hdf5::StorageWatch>();
    options.hdf5->storage_watch = watch;
    auto opened = velmora::open_tape(tape.string(), options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const netcdf::NetcdfFile& file = opened->file;
    auto p = file.lookup("P");
    ASSERT_TRUE(p.ok() && p->has_value());
    const netcdf::NetcdfVariable& var = **p;
    const auto& h5 = netcdf::detail::nc4_file_of(file)->hdf5;
    auto dataset = hdf5::open_dataset(h5, "P");
    ASSERT_TRUE(dataset.ok());
    watch->clear();
    std::vector<double> out;
    if (action == "plan") {
      netcdf::ReadPlan plan(file);
      std::vector<netcdf::Selection> levels;
      for (uint64_t k = 0; k < kLevels; ++k) {
        levels.push_back({AxisSelection::Index(0), AxisSelection::Index(k), AxisSelection::All(), AxisSelection::All()});
        plan.read(var, levels.back());
        plan.end_step();
      }
      plan.start();
      for (const auto& level : levels) ASSERT_TRUE(var.read_f64(level, out).ok());
      EXPECT_EQ(netcdf::detail::plan_tally(plan).followed, kLevels);
    } else if (action == "window") {
      const netcdf::Selection every = {AxisSelection::Index(0), AxisSelection::All(), AxisSelection::All(),
                                       AxisSelection::All()};
      ASSERT_TRUE(var.read_f64(every, out).ok());
    } else {
      ASSERT_TRUE(dataset->read_raw().ok());
    }
    const auto reads = watch->reads();
    EXPECT_EQ(read_again(reads), (std::vector<std::pair<uint64_t, uint64_t>>{})) << "read again within one action";
    EXPECT_EQ(hdf5::detail::caches(*dataset).location_cache.walks(), 1u);
    // The reads beside the chunks' stored bytes are the index's nodes: a root and two leaves at least.
    const auto whole = hdf5::detail::chunk_locations(*dataset, nullptr);
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(whole->size(), kLevels);
    std::set<uint64_t> chunks, nodes;
    for (const auto& loc : *whole) chunks.insert(loc.address);
    size_t chunk_reads = 0;
    for (const auto& [offset, length] : reads) {
      if (chunks.count(offset)) {
        ++chunk_reads;
      } else {
        nodes.insert(offset);
      }
    }
    EXPECT_EQ(chunk_reads, kLevels);
    EXPECT_GE(nodes.size(), 3u);
  }
}

// A whole frame action on a tape of one chunk per level: beside the chunk index nodes, each read once per
// variable, and the stored chunks, the structure reads of the tape (headers, groups, attributes, the
// fractal heaps of dense links and attributes) are read once each, but for a handful of them.
TEST(ReadPlanListing, AFrameReadsLittleOfTheTapeTwice) {
  const fs::path dir = tape_test::scratch() / "frame_reads";
  fs::create_directories(dir);
  const fs::path tape = dir / "wrfout_d01_2024-01-01_06:00:00";
  tape_test::make_tape(tape, "--rows 12 --cols 24 --levels 30 --format NETCDF4 --deflate 1 --shuffle --chunking level");
  velmora::Request request;
  request.action = "frame";
  request.tape = tape.string();
  request.out = (dir / "out").string();
  request.id = "demo";
  request.init = "2024-01-01T00:00:00Z";
  netcdf::TapeOptions options;
  const auto watch = std::make_shared<hdf5::StorageWatch>();
  options.hdf5->storage_watch = watch;
  const auto r = velmora::run_frame(request, options);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto reads = watch->reads();
  const auto again = read_again(reads);
  size_t repeated = 0;
  std::map<std::pair<uint64_t, uint64_t>, int> times;
  for (const auto& read : reads) repeated += ++times[read] > 1;
  ASSERT_GT(reads.size(), 200u);
  EXPECT_LE(repeated * 20, reads.size()) << repeated << " of " << reads.size() << " reads repeat one made before; "
                                         << again.size() << " reads made more than once";
}

// A chunked tape no filter applies to (as nccopy writes one without -d) is read as contiguous data is: the
// rows a read needs come from the file into its output, no decoded copy of a chunk is made or kept, and the
// plan has nothing to decode ahead. The values are those of the same tape deflated.
TEST(ReadPlanListing, ChunksNoFilterAppliesToAreReadInPlace) {
  constexpr uint64_t kLevels = 6;
  const fs::path dir = tape_test::scratch() / "plan_in_place";
  fs::create_directories(dir);
  const std::string size = "--rows 30 --cols 50 --levels " + std::to_string(kLevels) + " --format NETCDF4 ";
  const fs::path plain = dir / "wrfout_d01_2024-01-01_06:00:00.plain";
  const fs::path deflated = dir / "wrfout_d01_2024-01-01_06:00:00.deflated";
  tape_test::make_tape(plain, size + "--chunking default");
  tape_test::make_tape(deflated, size + "--chunking default --deflate 1 --shuffle");
  std::vector<std::vector<double>> values[2];
  uint64_t held[2] = {0, 0}, kept[2] = {0, 0};
  for (int which = 0; which < 2; ++which) {
    netcdf::TapeOptions options;
    options.hdf5->chunk_cache_watch = std::make_shared<hdf5::ChunkCacheWatch>();
    auto opened = velmora::open_tape((which == 0 ? plain : deflated).string(), options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const netcdf::NetcdfFile& file = opened->file;
    netcdf::ReadPlan plan(file);
    std::vector<std::pair<netcdf::NetcdfVariable, netcdf::Selection>> reads;
    for (const char* name : {"P", "QCLOUD", "T2"}) {
      auto v = file.lookup(name);
      ASSERT_TRUE(v.ok() && v->has_value()) << name;
      const size_t rank = (*v)->dimensions().size();
      for (uint64_t k = 0; k < (rank == 4 ? kLevels : 1); ++k) {
        netcdf::Selection sel = {AxisSelection::Index(0)};
        if (rank == 4) sel.push_back(AxisSelection::Index(k));
        sel.push_back(AxisSelection::Slice(3, 27));
        sel.push_back(AxisSelection::All());
        reads.emplace_back(**v, sel);
        plan.read(**v, sel);
        plan.end_step();
      }
    }
    plan.start();
    for (const auto& [v, sel] : reads) {
      std::vector<double> out;
      ASSERT_TRUE(v.read_f64(sel, out).ok());
      values[which].push_back(std::move(out));
    }
    EXPECT_EQ(netcdf::detail::plan_tally(plan).followed, reads.size());
    held[which] = options.hdf5->chunk_cache_watch->held_peak.load();
    kept[which] = netcdf::detail::nc4_file_of(file)->hdf5->chunk_cache_stats().entry_count;
  }
  EXPECT_EQ(held[0], 0u) << "the plan held decoded copies of unfiltered chunks";
  EXPECT_EQ(kept[0], 0u) << "unfiltered chunks were decoded into the cache";
  EXPECT_GT(held[1], 0u);
  EXPECT_EQ(values[0], values[1]);
}

}  // namespace
