// Planned reads of chunks read as streams return what the same reads return without a plan (each chunk
// decoded whole) and what netCDF4-python reads, on tapes of every chunking a frame meets; and on damaged
// tapes every read returns or fails as it does without a plan, with the same text. Fixtures:
// tests/fixtures/chunk_streams.py.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "hdf5/hdf5.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"
#include "netcdf/read_plan.h"
#include "tests/support/generated_fixtures.h"

namespace {

using common::AxisSelection;
using common::Selection;
using S = AxisSelection;

const std::string& stream_fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("chunk_streams", "chunk_streams.py", {"chunk_streams.py"});
  return dir;
}

constexpr uint64_t kLevels = 6, kRows = 10, kCols = 12;

struct PlannedRead {
  std::string var;
  Selection sel;
};

// The column walk's order: band by band, in each band level by level, the variables of a level together.
// `bands` cuts the rows; a band may take a row of the next (as a staggered variable does).
std::vector<std::vector<PlannedRead>> walk_reads(const std::vector<std::pair<uint64_t, uint64_t>>& bands) {
  std::vector<std::vector<PlannedRead>> steps;
  for (const auto& [r0, r1] : bands) {
    for (uint64_t k = 0; k < kLevels; ++k) {
      std::vector<PlannedRead> step;
      for (const char* v : {"P", "Q", "F"}) step.push_back({v, {S::Index(0), S::Index(k), S::Slice(r0, r1), S::All()}});
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

// What one read gives: its values or its error's text.
using Outcome = std::variant<std::vector<double>, std::string>;

std::vector<Outcome> read_all(const std::string& path, const std::vector<std::vector<PlannedRead>>& steps, bool planned,
                              size_t* streams = nullptr) {
  std::vector<Outcome> out;
  // The fixtures' chunks are small: every size is read as a stream here, as a tape's large chunks are.
  hdf5::OpenOptions options;
  options.streamed_chunk_bytes = 0;
  auto file = netcdf::open_netcdf_file(path, options);
  if (!file.ok()) {
    out.emplace_back(file.error().message());
    return out;
  }
  std::vector<std::vector<netcdf::NetcdfVariable>> vars;
  netcdf::ReadPlan plan(*file);
  for (const auto& step : steps) {
    vars.emplace_back();
    for (const auto& r : step) {
      auto v = file->variable(r.var);
      EXPECT_TRUE(v.has_value()) << r.var;
      if (!v) return out;
      vars.back().push_back(*v);
      if (planned) plan.read(*v, r.sel);
    }
    if (planned) plan.end_step();
  }
  if (planned) plan.start();
  if (streams) *streams = netcdf::detail::nc4_file_of(*file)->hdf5->chunk_cache_stats().stream_count;
  std::vector<double> values;
  for (size_t s = 0; s < steps.size(); ++s) {
    for (size_t i = 0; i < steps[s].size(); ++i) {
      auto shape = vars[s][i].read_f64(steps[s][i].sel, values);
      if (shape.ok()) {
        out.emplace_back(values);
      } else {
        out.emplace_back(shape.error().message());
      }
    }
  }
  return out;
}

// netCDF4-python's values of the selection of one of the fixture's variables.
std::vector<double> producer(const std::string& var, const Selection& sel) {
  static std::map<std::string, std::vector<double>> all;
  if (!all.count(var)) {
    const auto bytes = tovra_test::read_file_bytes(stream_fixtures() + "/" + var + ".f64");
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    all[var] = std::move(v);
  }
  const auto& v = all[var];
  std::vector<double> out;
  for (uint64_t y = sel[2].start; y < std::min(sel[2].stop, kRows); ++y) {
    for (uint64_t x = 0; x < kCols; ++x) out.push_back(v[((sel[0].start * kLevels + sel[1].start) * kRows + y) * kCols + x]);
  }
  return out;
}

struct Chunking {
  const char* tape;
  std::vector<std::pair<uint64_t, uint64_t>> bands;
  bool streams;  // some chunk holds more than one read's worth
};

TEST(StreamedReads, EqualTheWholeChunkReadsOnEveryChunking) {
  const std::vector<Chunking> chunkings = {
      {"tape_record.nc", {{0, 10}}, true},
      {"tape_wrf.nc", {{0, 5}, {5, 10}}, true},
      {"tape_wrf.nc", {{0, 6}, {5, 10}}, true},  // the first band takes a row of the next chunk row
      {"tape_blocks.nc", {{0, 10}}, true},
      {"tape_records.nc", {{0, 10}}, true},
      {"tape_level.nc", {{0, 10}}, false},
      {"tape_plain.nc", {{0, 10}}, false},
  };
  for (const Chunking& c : chunkings) {
    const std::string path = stream_fixtures() + "/" + c.tape;
    const auto steps = walk_reads(c.bands);
    size_t streams = 0;
    const auto planned = read_all(path, steps, true, &streams);
    const auto whole = read_all(path, steps, false);
    EXPECT_EQ(streams > 0, c.streams) << c.tape << ": " << streams << " chunks streamed";
    ASSERT_EQ(planned.size(), whole.size()) << c.tape;
    size_t i = 0;
    for (const auto& step : steps) {
      for (const auto& r : step) {
        ASSERT_TRUE(std::holds_alternative<std::vector<double>>(planned[i])) << c.tape << ": " << std::get<std::string>(planned[i]);
        EXPECT_EQ(planned[i], whole[i]) << c.tape << " read " << i;
        EXPECT_EQ(std::get<std::vector<double>>(planned[i]), producer(r.var, r.sel)) << c.tape << " read " << i;
        ++i;
      }
    }
  }
}

// A damaged chunk found by a streamed read: the same reads fail, with the same texts, as without a plan.
TEST(StreamedReads, DamagedChunksFailAsTheWholeChunkReadsDo) {
  for (const char* tape : {"flipped.nc", "bad_sum.nc", "tail.nc", "truncated.nc"}) {
    const std::string path = stream_fixtures() + "/" + tape;
    const auto steps = walk_reads({{0, 10}});
    const auto planned = read_all(path, steps, true);
    const auto whole = read_all(path, steps, false);
    ASSERT_EQ(planned.size(), whole.size()) << tape;
    size_t failed = 0;
    for (size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(planned[i], whole[i]) << tape << " read " << i;
      failed += std::holds_alternative<std::string>(whole[i]);
    }
    EXPECT_GT(failed, 0u) << tape << ": nothing fails";
  }
}

}  // namespace
