// One `static` or `frame` inflates each stored chunk of a netCDF-4 tape at most once, whatever the chunking
// and however small the decoded-chunk cache: the deflate filter is wrapped by one that counts the stored
// bytes it is handed, and the counts are compared with h5py's list of the tape's chunks. And the frame's
// read plan holds no more decoded chunks at once than its steps need, on pools of any size and under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/velmora/opened_tape.h"
#include "apps/velmora/request.h"
#include "apps/velmora/sha256.h"
#include "apps/velmora/tape_actions.h"
#include "apps/velmora/column_reads.h"
#include "apps/velmora/frame_reads.h"
#include "common/worker_pool.h"
#include "hdf5/file/file.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"
#include "netcdf/read_plan.h"
#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using tape_test::quote;

// Stored bytes by digest: how many chunks of the tape hold them, and which variable they belong to.
struct StoredChunks {
  std::map<std::string, int> copies;
  std::map<std::string, std::string> variable;
};

StoredChunks read_digests(const fs::path& path) {
  StoredChunks out;
  std::istringstream lines(tape_test::slurp(path));
  std::string digest, name;
  while (lines >> digest >> name) {
    ++out.copies[digest];
    out.variable[digest] = name;
  }
  return out;
}

// Inflations by the stored bytes themselves (digested afterwards on the test's thread, so that the
// filter, which runs on the pool's workers, needs nothing but a lock).
struct Counter {
  std::mutex mu;
  std::map<std::string, int> by_bytes;

  std::map<std::string, int> inflations() const {
    std::map<std::string, int> out;
    for (const auto& [bytes, n] : by_bytes) out[velmora::sha256_key_of(bytes.data(), bytes.size()).value().substr(7)] += n;
    return out;
  }
};

hdf5::OpenOptions counting_options(Counter& counter, uint64_t budget) {
  const auto built_in = std::make_shared<const hdf5::FilterRegistry>(hdf5::FilterRegistry::built_in());
  hdf5::FilterRegistry registry = hdf5::FilterRegistry::built_in();
  registry.add(1, [built_in, &counter](std::span<const uint32_t> client_data, std::span<const uint8_t> input,
                                       size_t element_size, uint64_t chunk_bytes) {
    {
      std::lock_guard<std::mutex> lock(counter.mu);
      ++counter.by_bytes[std::string(input.begin(), input.end())];
    }
    return built_in->apply(1, client_data, input, element_size, chunk_bytes);
  });
  hdf5::OpenOptions options;
  options.filters = std::move(registry);
  options.chunk_cache_bytes = budget;
  return options;
}

struct Chunking {
  std::string name;
  std::string options;
};

// Tapes of two bands of rows (more than 32768 cells), five levels; the blocks split levels, rows and
// columns unevenly.
const std::vector<Chunking> kChunkings = {
    {"record", "--chunking record"},
    {"level", "--chunking level"},
    {"blocks", "--chunking blocks"},
    {"default", "--chunking default"},
};

TEST(ChunkDecodes, EachChunkInflatedAtMostOncePerAction) {
  const fs::path root = tape_test::scratch();
  tape_test::Batch batch;
  for (const Chunking& c : kChunkings) {
    const fs::path tape = root / c.name / "wrfout_d01_2024-01-01_06:00:00";
    fs::create_directories(tape.parent_path());
    batch.tape(tape, "--format NETCDF4 --deflate 1 --shuffle --rows 130 --cols 260 --levels 5 " + c.options);
    batch.add("chunk-digests " + quote(tape.string()) + " " + quote((root / c.name / "chunks.txt").string()));
  }
  batch.run(root);

  for (const Chunking& c : kChunkings) {
    const fs::path dir = root / c.name;
    const StoredChunks stored = read_digests(dir / "chunks.txt");
    ASSERT_FALSE(stored.copies.empty()) << c.name;
    for (const std::string action : {"static", "frame"}) {
      SCOPED_TRACE(c.name + " " + action);
      // A budget far below one chunk: nothing fits the cache, so only the walk's own holding can spare a
      // second inflation.
      Counter counter;
      velmora::Request request;
      request.action = action;
      request.tape = (dir / "wrfout_d01_2024-01-01_06:00:00").string();
      request.out = (dir / ("pub_" + action)).string();
      request.id = "demo";
      request.init = "2024-01-01T00:00:00Z";
      netcdf::TapeOptions options;
      options.hdf5 = counting_options(counter, 4096);
      const auto r = action == "static" ? velmora::run_static(request, options) : velmora::run_frame(request, options);
      ASSERT_TRUE(r.ok()) << r.error();
      std::map<std::string, int> per_variable;
      for (const auto& [digest, count] : counter.inflations()) {
        const auto known = stored.copies.find(digest);
        ASSERT_NE(known, stored.copies.end()) << "inflated bytes that are no chunk of the tape";
        EXPECT_LE(count, known->second) << stored.variable.at(digest) << " chunk inflated " << count << " times";
        ++per_variable[stored.variable.at(digest)];
      }
      if (action == "frame") {
        // The walk reads every chunk of these volumes.
        for (const std::string name : {"P", "PB", "QCLOUD", "QICE", "QSNOW"}) {
          int chunks = 0;
          for (const auto& [digest, v] : stored.variable) chunks += v == name;
          EXPECT_GE(per_variable[name], 1) << name;
          EXPECT_LE(per_variable[name], chunks) << name;
        }
        EXPECT_GE(per_variable["U"], 1);
      }
    }
  }
}


// One numeric variable as netCDF4-python describes it: element size, dimension lengths, chunk lengths
// (none when contiguous).
struct Layout {
  uint64_t item = 0;
  std::vector<uint64_t> dims;
  std::vector<uint64_t> chunks;
};

std::vector<uint64_t> numbers(const std::string& text) {
  std::vector<uint64_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::stoull(part));
  return out;
}

std::map<std::string, Layout> read_layouts(const fs::path& path) {
  std::map<std::string, Layout> out;
  std::istringstream lines(tape_test::slurp(path));
  std::string name, item, dims, chunks;
  while (lines >> name >> item >> dims >> chunks) {
    Layout& l = out[name];
    l.item = std::stoull(item);
    l.dims = numbers(dims);
    if (chunks != "contiguous") l.chunks = numbers(chunks);
  }
  return out;
}

// The most bytes of decoded chunks a frame may hold at once, from the chunk shapes alone. The frame's reads
// come in steps: the planes, then for each band of rows one step per level and, with a wind, one step for
// the 250 hPa wind. The walk reads P and PB at level k + 1 in the step of level k (levels 0 and 1 in the
// first), the mixing ratios at level k, and the wind step may read U and V at every level of its band (the
// pressure there the walk has kept). A chunk is let go of after the last step that reads it or may read it. It is decoded at the
// earliest while the step is read that comes before the first step needing it among the steps that need
// chunks no earlier step needs (at the start for the first of those); a chunk only the wind reads is
// decoded in its own step, once the walk has found which levels it reads. The bound is the most that is
// live in any one step.
uint64_t held_bound(const std::map<std::string, Layout>& layouts, uint64_t rows, uint64_t band_rows, bool wind) {
  const uint64_t bands = (rows + band_rows - 1) / band_rows;
  const Layout& p = layouts.at("P");
  const uint64_t levels = p.dims[1];
  const uint64_t per_band = levels + (wind ? 1 : 0);
  const auto level_step = [&](uint64_t b, uint64_t k) { return 1 + b * per_band + k; };
  const auto wind_step = [&](uint64_t b) { return 1 + b * per_band + levels; };
  const uint64_t steps = 1 + bands * per_band;
  struct Interval {
    uint64_t first = UINT64_MAX;  // the first step that needs it; UINT64_MAX: only the wind may
    uint64_t wind = UINT64_MAX;   // the first wind step that may read it
    uint64_t last = 0;
    uint64_t bytes = 0;
  };
  std::vector<Interval> intervals;
  for (const auto& [name, l] : layouts) {
    if (l.chunks.empty()) continue;
    const bool plane = l.dims.size() == 3;
    const bool pressure = name == "P" || name == "PB";
    const bool part = name == "QCLOUD" || name == "QICE" || name == "QSNOW";
    const bool wind_part = name == "U" || name == "V";
    if (!plane && !pressure && !part && !wind_part) continue;
    uint64_t bytes = l.item;
    for (uint64_t c : l.chunks) bytes *= c;
    // Every chunk of the variable: its rows and levels (a plane has one level); all the chunks along the
    // columns of those are read together.
    const uint64_t row_axis = plane ? 1 : 2;
    const uint64_t col_axis = row_axis + 1;
    const uint64_t nrow = (l.dims[row_axis] + l.chunks[row_axis] - 1) / l.chunks[row_axis];
    const uint64_t ncol = (l.dims[col_axis] + l.chunks[col_axis] - 1) / l.chunks[col_axis];
    const uint64_t clev = plane ? 1 : l.chunks[1];
    const uint64_t nlev = plane ? 1 : (l.dims[1] + clev - 1) / clev;
    for (uint64_t cr = 0; cr < nrow; ++cr) {
      const uint64_t r0 = cr * l.chunks[row_axis];
      const uint64_t r1 = r0 + l.chunks[row_axis];
      for (uint64_t cl = 0; cl < nlev; ++cl) {
        Interval in;
        in.bytes = bytes * ncol;
        if (plane) {
          in.first = 0;
          in.last = 0;
          intervals.push_back(in);
          continue;
        }
        for (uint64_t b = 0; b < bands; ++b) {
          // The rows a band reads of this variable: a row-staggered wind reads one more.
          const uint64_t b0 = b * band_rows;
          const uint64_t b1 = std::min(rows, b0 + band_rows) + (name == "V" ? 1 : 0);
          if (b1 <= r0 || b0 >= r1) continue;
          for (uint64_t k = cl * clev; k < std::min(levels, (cl + 1) * clev); ++k) {
            const uint64_t at = level_step(b, k == 0 ? 0 : k - 1);
            if (pressure) {
              in.first = std::min(in.first, at);
              in.last = std::max(in.last, at);
            } else if (part) {
              in.first = std::min(in.first, level_step(b, k));
              in.last = std::max(in.last, level_step(b, k));
            } else if (wind) {
              in.wind = std::min(in.wind, wind_step(b));
              in.last = std::max(in.last, wind_step(b));
            }
          }
        }
        if (in.first != UINT64_MAX || in.wind != UINT64_MAX) intervals.push_back(in);
      }
    }
  }
  std::vector<uint64_t> introducing;
  for (const Interval& in : intervals) {
    if (in.first != UINT64_MAX) introducing.push_back(in.first);
  }
  std::sort(introducing.begin(), introducing.end());
  std::vector<uint64_t> live(steps, 0);
  for (const Interval& in : intervals) {
    uint64_t from = in.wind;
    if (in.first != UINT64_MAX) {
      // The step before the first that needs it, among the steps that need new chunks.
      auto it = std::lower_bound(introducing.begin(), introducing.end(), in.first);
      from = it == introducing.begin() ? 0 : *std::prev(it);
    }
    for (uint64_t s = from; s <= in.last && s < steps; ++s) live[s] += in.bytes;
  }
  return *std::max_element(live.begin(), live.end());
}

// The reads a frame declares, counted from the tape's variables: both coordinates (a row or column each)
// and the surface planes the tape has in one step, then for each band of rows P and PB at every level and
// the mixing ratios the tape has at every level, and the wind step's U and V at every level, which may not
// all be read. A band of whole rows of a level is one block of a variable, so one read.
struct PlanCount {
  size_t reads = 0;
  size_t maybe = 0;
  size_t last_step_maybe = 0;
};

PlanCount plan_count(const std::map<std::string, Layout>& layouts, uint64_t rows, uint64_t band_rows) {
  const auto has = [&](const char* name) { return layouts.count(name) ? 1u : 0u; };
  const size_t levels = layouts.at("P").dims[1];
  const size_t bands = (rows + band_rows - 1) / band_rows;
  size_t planes = 0;
  for (const char* name : {"HGT", "T2", "PSFC", "RAINNC", "RAINC", "U10", "V10"}) planes += has(name);
  const size_t parts = has("QCLOUD") + has("QICE") + has("QSNOW");
  const size_t wind = has("U") && has("V") ? 2 * levels : 0;
  PlanCount out;
  out.maybe = bands * wind;
  out.last_step_maybe = wind;
  out.reads = 2 + planes + bands * (2 * levels + parts * levels) + out.maybe;
  return out;
}

// Threads that keep every processor busy while they live.
class BusyThreads {
 public:
  explicit BusyThreads(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

struct PlanTape {
  std::string name;
  std::vector<std::string> commands;  // fixture-script commands; {T} the tape, {S} a scratch copy
};

TEST(ReadPlan, EachChunkDecodedOnceAndHeldNoLongerThanItsStepsNeed) {
  const fs::path root = tape_test::scratch();
  const std::string size = "--rows 130 --cols 260 --levels 5 ";
  const std::string nc4 = "--format NETCDF4 --deflate 1 --shuffle ";
  // Written by netCDF4-python in its four chunkings and contiguous, and by h5repack from a tape of whole
  // records into blocks that divide no dimension, the mixing ratios' blocks crossing the walk's bands.
  const std::vector<PlanTape> tapes = {
      {"default", {"tape {T} " + size + nc4 + "--chunking default"}},
      {"level", {"tape {T} " + size + nc4 + "--chunking level"}},
      {"record", {"tape {T} " + size + nc4 + "--chunking record"}},
      {"blocks", {"tape {T} " + size + nc4 + "--chunking blocks"}},
      {"contiguous", {"tape {T} " + size + "--format NETCDF4 --chunking contiguous"}},
      {"repacked", {"tape {S} " + size + nc4 + "--chunking record", "repack {S} {T} --chunk 1x3x50x100 --mixing-chunk 1x2x40x130"}},
  };
  tape_test::Batch batch;
  for (const PlanTape& t : tapes) {
    const fs::path dir = root / t.name;
    fs::create_directories(dir);
    const fs::path tape = dir / "wrfout_d01_2024-01-01_06:00:00";
    for (std::string c : t.commands) {
      for (auto [key, path] : {std::pair{std::string("{T}"), tape}, std::pair{std::string("{S}"), dir / "source.nc"}}) {
        for (size_t at; (at = c.find(key)) != std::string::npos;) c.replace(at, key.size(), quote(path.string()));
      }
      batch.add(c);
    }
    batch.add("chunk-digests " + quote(tape.string()) + " " + quote((dir / "chunks.txt").string()));
    batch.add("chunk-layout " + quote(tape.string()) + " " + quote((dir / "layout.txt").string()));
  }
  batch.run(root);

  std::vector<std::unique_ptr<common::WorkerPool>> pools;
  for (size_t n : {1, 2, 8}) pools.push_back(std::make_unique<common::WorkerPool>(n));
  for (const PlanTape& t : tapes) {
    const fs::path dir = root / t.name;
    const fs::path tape_path = dir / "wrfout_d01_2024-01-01_06:00:00";
    const StoredChunks stored = read_digests(dir / "chunks.txt");
    const auto layouts = read_layouts(dir / "layout.txt");
    ASSERT_TRUE(layouts.count("P")) << t.name;
    // The walk's bands, as the frame cuts them.
    auto opened = velmora::open_tape(tape_path.string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    const velmora::FrameReads frame_reads(opened->file);
    const auto& pressure = frame_reads.get(velmora::FrameVariable::kP);
    ASSERT_TRUE(pressure.ok()) << pressure.error();
    const uint64_t band_rows = velmora::walk_band_rows(*pressure, 260);
    const uint64_t bound = held_bound(layouts, 130, band_rows, true);
    const PlanCount planned = plan_count(layouts, 130, band_rows);
    std::string first_frame;
    for (size_t pool = 0; pool < pools.size(); ++pool) {
      for (const bool busy : {false, true}) {
        // Two workers under load, the case where timing once decided, runs three times in a row.
        const int runs = pools[pool]->size() == 2 && busy ? 3 : 1;
        for (int run = 0; run < runs; ++run) {
          SCOPED_TRACE(t.name + ": pool of " + std::to_string(pools[pool]->size()) + (busy ? ", busy" : "") +
                       ", run " + std::to_string(run));
          Counter counter;
          netcdf::TapeOptions options;
          options.hdf5 = counting_options(counter, 4096);
          options.hdf5->chunk_cache_watch = std::make_shared<hdf5::ChunkCacheWatch>();
          options.pool = pools[pool].get();
          velmora::Request request;
          request.action = "frame";
          request.tape = tape_path.string();
          request.out = (dir / "pub").string();
          request.id = "demo";
          request.init = "2024-01-01T00:00:00Z";
          fs::remove_all(dir / "pub");
          netcdf::detail::PlanTally tally;
          {
            std::optional<BusyThreads> load;
            if (busy) load.emplace(common::available_processors());
            const auto r = velmora::run_frame(
                request, options, [&tally](const netcdf::ReadPlan& plan) { tally = netcdf::detail::plan_tally(plan); });
            ASSERT_TRUE(r.ok()) << r.error();
          }
          // The frame declared what it read and read what it declared, in order: every read it must make
          // was made as planned, and every other was made or passed over, the reads of the last wind step
          // not made too, which the end of the plan passes over.
          EXPECT_EQ(tally.declared, planned.reads);
          EXPECT_GE(tally.followed, planned.reads - planned.maybe);
          EXPECT_LE(tally.passed_over, planned.maybe);
          EXPECT_LE(tally.followed + tally.passed_over, tally.declared);
          EXPECT_GE(tally.followed + tally.passed_over + planned.last_step_maybe, tally.declared);
          EXPECT_EQ(tally.followed + tally.passed_over, tally.declared);
          for (const auto& [digest, count] : counter.inflations()) {
            const auto known = stored.copies.find(digest);
            ASSERT_NE(known, stored.copies.end()) << "inflated bytes that are no chunk of the tape";
            EXPECT_LE(count, known->second) << stored.variable.at(digest) << " chunk inflated " << count << " times";
          }
          const uint64_t held = options.hdf5->chunk_cache_watch->held_peak.load();
          EXPECT_LE(held, bound) << "decoded chunks held at once";
          if (t.name != "contiguous") {
            EXPECT_GT(held, 0u) << "the plan held no chunk";
          }
          // Every pool and every load publishes the same frame.
          const std::string frame = tape_test::slurp(dir / "pub" / "f006.js");
          ASSERT_FALSE(frame.empty());
          if (first_frame.empty()) first_frame = frame;
          EXPECT_EQ(frame, first_frame);
        }
      }
    }
  }
}

}  // namespace
