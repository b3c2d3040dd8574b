// A chunk read as a stream gives, run after run, exactly the bytes the whole-chunk decoder gives, for every
// element size a shuffle works by, deflate levels, Fletcher-32 in either place, chunks at the dataset's
// edges and a chunk of several records; and a pipeline that cannot stream is refused. Fixtures: h5py and
// netCDF4-python write the files (tests/fixtures/chunk_streams.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/detail/chunk_stream.h"
#include "hdf5/dataset/detail/read_chunk.h"
#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/filters/inflate_stream.h"
#include "hdf5/hdf5.h"
#include "tests/support/generated_fixtures.h"

namespace {

const std::string& stream_fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("chunk_streams", "chunk_streams.py", {"chunk_streams.py"});
  return dir;
}

hdf5::Dataset open(const std::string& file, const std::string& name) {
  auto f = hdf5::Hdf5File::open(stream_fixtures() + "/" + file);
  EXPECT_TRUE(f.ok()) << f.error().message();
  auto d = hdf5::open_dataset(f.value(), name);
  EXPECT_TRUE(d.ok()) << name << ": " << d.error().message();
  return std::move(d).value();
}

// Increasing runs of whole elements over [0, full), some left out, cut at random places.
std::vector<hdf5::detail::ByteRange> random_runs(uint64_t full, uint64_t element, std::mt19937& rng) {
  std::vector<hdf5::detail::ByteRange> runs;
  const uint64_t elements = full / element;
  uint64_t at = 0;
  while (at < elements) {
    const uint64_t gap = rng() % 3 == 0 ? rng() % (elements / 4 + 1) : 0;
    const uint64_t len = 1 + rng() % (elements / 3 + 1);
    if (at + gap >= elements) break;
    const uint64_t end = std::min(elements, at + gap + len);
    runs.push_back(hdf5::detail::ByteRange{(at + gap) * element, (end - at - gap) * element});
    at = end;
  }
  return runs;
}

std::vector<std::string> streamed_datasets() {
  std::vector<std::string> names;
  for (int e : {1, 2, 4, 8}) {
    for (const char* s : {"s", "n"}) {
      for (int level : {1, 4, 9}) names.push_back("e" + std::to_string(e) + "_" + s + "_l" + std::to_string(level));
    }
  }
  names.push_back("e4_s_l4_f");
  names.push_back("records");
  return names;
}

// Every chunk of `d` read as streams of random runs, some produced ahead, against its whole decode.
void expect_streams_match(const hdf5::Dataset& d, const std::string& label, int rounds) {
  auto locations = hdf5::detail::chunk_locations(d, nullptr);
  ASSERT_TRUE(locations.ok()) << label;
  ASSERT_GT(locations->size(), 0u);
  std::mt19937 rng(7);
  const uint64_t E = d.element_size();
  for (const hdf5::ChunkLocation& loc : *locations) {
    auto whole = hdf5::detail::read_chunk(d, loc);
    ASSERT_TRUE(whole.ok()) << label << ": " << whole.error().message();
    const std::vector<uint8_t> bytes((*whole)->begin(), (*whole)->end());
    for (int round = 0; round < rounds; ++round) {
      auto runs = random_runs(bytes.size(), E, rng);
      // Every other round goes through the chunk twice, as a staggered variable's next band does.
      if (round % 2 == 1) {
        const auto again = random_runs(bytes.size(), E, rng);
        runs.insert(runs.end(), again.begin(), again.end());
      }
      if (runs.size() < 2 || runs[0].length == bytes.size()) continue;
      auto stream = hdf5::detail::ChunkStream::of(d, loc, runs);
      ASSERT_NE(stream, nullptr) << label << ": not streamed";
      ASSERT_TRUE(stream->prepare()) << label << ": not clean";
      for (size_t i = 0; i < runs.size(); ++i) {
        if (rng() % 2) stream->produce_ahead();
        // A planned run may be left out: the stream passes over it.
        if (i + 1 < runs.size() && rng() % 5 == 0) continue;
        auto got = stream->take(runs[i]);
        ASSERT_TRUE(got.has_value()) << label << ": run " << i;
        ASSERT_EQ(got->size(), runs[i].length);
        ASSERT_TRUE(std::equal(got->begin(), got->end(), bytes.begin() + runs[i].offset))
            << label << ": run " << i << " at byte " << runs[i].offset;
      }
    }
  }
}

TEST(ChunkStream, RunsEqualTheWholeChunkDecode) {
  for (const std::string& name : streamed_datasets()) {
    const hdf5::Dataset d = open("streams.h5", name);
    expect_streams_match(d, name, 2);
  }
}

// netCDF-C puts Fletcher-32 before shuffle: the sum is over the decoded bytes, shuffled with them.
TEST(ChunkStream, RunsOfTapesEqualTheWholeChunkDecode) {
  for (const char* tape : {"tape_record.nc", "tape_wrf.nc", "tape_blocks.nc", "tape_records.nc"}) {
    for (const char* var : {"P", "F"}) {
      const hdf5::Dataset d = open(tape, var);
      expect_streams_match(d, std::string(tape) + " " + var, 2);
    }
  }
}

TEST(ChunkStream, PipelinesThatCannotStreamAreRefused) {
  const hdf5::Dataset so = open("streams.h5", "scaleoffset");
  auto locations = hdf5::detail::chunk_locations(so, nullptr);
  ASSERT_TRUE(locations.ok());
  const std::vector<hdf5::detail::ByteRange> runs = {{0, 4}, {8, 4}};
  EXPECT_EQ(hdf5::detail::ChunkStream::of(so, (*locations)[0], runs), nullptr);
  // Runs that go through the chunk more than four times, or one that is the whole chunk, are refused too.
  const hdf5::Dataset d = open("streams.h5", "e4_s_l4");
  auto dl = hdf5::detail::chunk_locations(d, nullptr);
  ASSERT_TRUE(dl.ok());
  const uint64_t full = 2 * 5 * 6 * 4 * 4;
  for (const auto& bad : std::vector<std::vector<hdf5::detail::ByteRange>>{
           {{8, 4}, {0, 4}, {8, 4}, {0, 4}, {8, 4}, {0, 4}, {8, 4}, {0, 4}, {8, 4}, {0, 4}},
           {{0, full}, {0, 4}}, {{0, 4}}, {{0, 2}, {4, 4}}}) {
    EXPECT_EQ(hdf5::detail::ChunkStream::of(d, (*dl)[0], bad), nullptr);
  }
  auto ok = hdf5::detail::ChunkStream::of(d, (*dl)[0], {{0, 16}, {16, 16}});
  ASSERT_NE(ok, nullptr);
  // A run behind where the stream stands, which no planned pass goes back for, is not given: the caller
  // reads the chunk whole.
  ASSERT_TRUE(ok->take({0, 16}).has_value());
  ASSERT_TRUE(ok->take({16, 16}).has_value());
  EXPECT_FALSE(ok->take({0, 16}).has_value());
  auto twice = hdf5::detail::ChunkStream::of(d, (*dl)[0], {{16, 16}, {0, 16}});
  ASSERT_NE(twice, nullptr);
  auto whole = hdf5::detail::read_chunk(d, (*dl)[0]);
  ASSERT_TRUE(whole.ok());
  auto second = twice->take({16, 16});
  auto first = twice->take({0, 16});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(std::equal(first->begin(), first->end(), (*whole)->begin()));
  EXPECT_TRUE(std::equal(second->begin(), second->end(), (*whole)->begin() + 16));
  // A run the plan did not declare is not given either, and leaves the stream where the planned ones need it.
  auto planned = hdf5::detail::ChunkStream::of(d, (*dl)[0], {{0, 16}, {32, 16}});
  ASSERT_NE(planned, nullptr);
  EXPECT_FALSE(planned->take({48, 16}).has_value());
  auto a = planned->take({0, 16});
  auto b = planned->take({32, 16});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::equal(a->begin(), a->end(), (*whole)->begin()));
  EXPECT_TRUE(std::equal(b->begin(), b->end(), (*whole)->begin() + 32));
}

// Damaged chunks are found by the checking pass, so that the chunk is read whole and fails as it does.
TEST(ChunkStream, DamagedChunksAreNotStreamed) {
  for (const char* file : {"flipped.nc", "bad_sum.nc", "tail.nc"}) {
    const char* var = std::string(file) == "bad_sum.nc" ? "F" : "P";
    auto f = hdf5::Hdf5File::open(stream_fixtures() + "/" + file);
    ASSERT_TRUE(f.ok());
    auto d = hdf5::open_dataset(f.value(), var);
    ASSERT_TRUE(d.ok());
    auto locations = hdf5::detail::chunk_locations(*d, nullptr);
    ASSERT_TRUE(locations.ok());
    const auto& first = *std::min_element(locations->begin(), locations->end(),
                                          [](const auto& a, const auto& b) { return a.address < b.address; });
    EXPECT_FALSE(hdf5::detail::read_chunk(*d, first).ok()) << file << ": the whole decode finds no fault";
    auto stream = hdf5::detail::ChunkStream::of(*d, first, {{0, 480}, {480, 480}});
    ASSERT_NE(stream, nullptr) << file;
    EXPECT_FALSE(stream->prepare()) << file;
    EXPECT_FALSE(stream->take({0, 480}).has_value()) << file;
  }
}

// The inflater stops and resumes anywhere, and a copy resumes where the original stood.
TEST(InflateStream, StopsResumesAndCopies) {
  const hdf5::Dataset d = open("streams.h5", "records");
  auto locations = hdf5::detail::chunk_locations(d, nullptr);
  ASSERT_TRUE(locations.ok());
  const hdf5::ChunkLocation& loc = (*locations)[0];
  auto whole = hdf5::detail::read_chunk(d, loc);
  ASSERT_TRUE(whole.ok());
  // The shuffled bytes the inflater gives, from the whole decode shuffled again.
  const auto& decoded = **whole;
  const uint64_t n = decoded.size() / 4;
  std::vector<uint8_t> shuffled(decoded.size());
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t b = 0; b < 4; ++b) shuffled[b * n + i] = decoded[i * 4 + b];
  }
  hdf5::detail::InflateStream s(*hdf5::detail::file_of(d).storage, loc.address + 2, loc.address + loc.size, true);
  std::mt19937 rng(3);
  std::vector<uint8_t> got;
  std::vector<std::pair<hdf5::detail::InflateStream, uint64_t>> copies;
  while (got.size() < shuffled.size()) {
    std::vector<uint8_t> piece(1 + rng() % 200);
    if (rng() % 4 == 0) {
      auto passed = s.read(nullptr, piece.size());
      ASSERT_TRUE(passed.ok());
      got.insert(got.end(), shuffled.begin() + got.size(), shuffled.begin() + got.size() + *passed);
      continue;
    }
    auto r = s.read(piece.data(), piece.size());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + *r, shuffled.begin() + got.size()));
    got.insert(got.end(), piece.begin(), piece.begin() + *r);
    if (rng() % 8 == 0) copies.emplace_back(s, got.size());
    if (*r < piece.size()) break;
  }
  EXPECT_EQ(got.size(), shuffled.size());
  EXPECT_TRUE(s.finished());
  ASSERT_FALSE(copies.empty());
  for (auto& [copy, at] : copies) {
    std::vector<uint8_t> rest(shuffled.size() - at);
    auto r = copy.read(rest.data(), rest.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), shuffled.begin() + at));
  }
}

}  // namespace
