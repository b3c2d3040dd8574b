// One `static` or `frame` inflates each stored chunk of a netCDF-4 tape at most once, whatever the chunking
// and however small the decoded-chunk cache: the deflate filter is wrapped by one that counts the stored
// bytes it is handed, and the counts are compared with h5py's list of the tape's chunks.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/velmora/request.h"
#include "apps/velmora/sha256.h"
#include "apps/velmora/tape_actions.h"
#include "hdf5/file/file.h"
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
      const auto options = counting_options(counter, 4096);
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

}  // namespace
