// Every built-in filter against chunks the HDF5 library wrote itself: each stored chunk, undone through the
// pipeline the library reports, must give the bytes h5py reads for that chunk, value for value.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/generated_fixtures.h"
#include "hdf5/filters/registry.h"
#include "hdf5/messages/filter_pipeline.h"

namespace {

namespace fs = std::filesystem;
using hdf5::FilterRegistry;
using hdf5::Hdf5Error;

// Written once per build tree (keyed by the generator's modification times) into a private directory that
// is then renamed into place, so concurrent test processes never see half-written files.
const std::string& fixture_dir() {
  // The function-local static is filled on the first call, so a test process asks for the
  // directory once and later calls return the same string.
  static const std::string dir = tovra_test::generated_fixture_dir(
      "hdf5_filter_fixtures", "hdf5_filter_fixtures.py", {"hdf5_filter_fixtures.py", "hdf5_filter_tool.c"});
  return dir;
}

// Reads a whole fixture file by its name inside fixture_dir(). A file that can't be opened records
// a non-fatal failure and yields an empty buffer, so the calling test runs on and its own size or
// value checks fail as well.
common::ByteBuffer read_bytes(const std::string& name) {
  std::ifstream in(fixture_dir() + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return common::ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

using hdf5::FilterDescriptor;

// One chunk line of the manifest. Bit i of mask set means pipeline entry i was not applied to this
// chunk. raw and expected are file names for read_bytes, not the bytes themselves.
struct StoredChunk {
  uint32_t mask = 0;
  std::string raw;
  std::string expected;
};

// A pipeline and the chunks stored through it. element_size and chunk_bytes go to undo_pipeline
// unchanged, and chunk_bytes is also the exact size each decoded chunk must have.
struct FilterCase {
  std::string name;
  size_t element_size = 0;
  uint64_t chunk_bytes = 0;
  std::vector<FilterDescriptor> pipeline;
  std::vector<StoredChunk> chunks;
};

// Parses the manifest line by line. A "case" line opens a new case, and the "filter" and "chunk"
// lines after it are added to the last case opened, so a case line must come before them. Filter
// lines keep their order, because an entry's position decides both its mask bit and when it is
// undone.
std::vector<FilterCase> load_cases() {
  std::ifstream in(fixture_dir() + "/manifest.txt");
  EXPECT_TRUE(in.good());
  std::vector<FilterCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "case") {
      FilterCase c;
      std::string k1, k2, k3;
      size_t filters = 0;
      // k1, k2 and k3 swallow the words that stand before the numbers, so the values are found by
      // position and the words are not checked.
      s >> c.name >> k1 >> c.element_size >> k2 >> c.chunk_bytes >> k3 >> filters;
      cases.push_back(c);
    } else if (tag == "filter") {
      FilterDescriptor d;
      size_t n = 0;
      s >> d.id >> d.flags >> n;
      // The count comes before the values, so the vector is sized first and the loop reads exactly
      // that many. A count of 0 leaves the client data empty.
      d.client_data.resize(n);
      for (auto& v : d.client_data) s >> v;
      cases.back().pipeline.push_back(d);
    } else if (tag == "chunk") {
      StoredChunk c;
      s >> c.mask >> c.raw >> c.expected;
      cases.back().chunks.push_back(c);
    }
  }
  return cases;
}

// Parsed once per process. The vector is never changed afterwards, so references into it, such as
// those find_case returns, stay valid until the program ends.
const std::vector<FilterCase>& cases() {
  static const std::vector<FilterCase> all = load_cases();
  return all;
}

// Searches by exact name. An unknown name records a failure and returns an empty case, whose
// missing chunks then stop the calling test at its own assertion before it indexes chunks[0].
const FilterCase& find_case(const std::string& name) {
  for (const auto& c : cases()) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no fixture case " << name;
  // Static because the function returns a reference, which must outlive the call.
  static const FilterCase none;
  return none;
}

// The decoding test loops over whatever the manifest holds, so a manifest that lost cases would
// still pass there. These bounds make such a loss visible.
TEST(FilterFixtures, EveryFilterIsExercised) {
  std::set<uint16_t> ids;
  size_t chunks = 0;
  for (const auto& c : cases()) {
    for (const auto& d : c.pipeline) ids.insert(d.id);
    chunks += c.chunks.size();
  }
  // An exact match: a filter missing from the fixtures fails, and so does an id outside the
  // built-in six.
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 3, 5, 6, 32004}));
  EXPECT_GE(cases().size(), 30u);
  EXPECT_GE(chunks, 100u);
}

TEST(FilterFixtures, EveryStoredChunkDecodesToTheLibrarysValues) {
  const FilterRegistry registry = FilterRegistry::built_in();
  for (const auto& c : cases()) {
    // Without this a case with no chunks would pass with nothing decoded.
    ASSERT_FALSE(c.chunks.empty()) << c.name;
    for (const auto& chunk : c.chunks) {
      SCOPED_TRACE(c.name + " " + chunk.raw);
      const auto out = registry.undo_pipeline(c.pipeline, chunk.mask, read_bytes(chunk.raw), c.element_size,
                                              c.chunk_bytes);
      ASSERT_TRUE(out.ok()) << out.error().message();
      const common::ByteBuffer expected = read_bytes(chunk.expected);
      // Checked apart from the contents, so that an output and an expected file that are both
      // short can't agree with each other.
      ASSERT_EQ(out->size(), c.chunk_bytes);
      ASSERT_EQ(*out, expected);
    }
  }
}

TEST(FilterFixtures, MaskedFilterIsPassedOver) {
  const FilterCase& c = find_case("masked_shuffle_gzip_i4");
  ASSERT_EQ(c.chunks.size(), 2u);
  EXPECT_EQ(c.chunks[0].mask, 0u);
  EXPECT_EQ(c.chunks[1].mask, 1u);
  // Undone with the shuffle applied anyway, the direct chunk comes out scrambled.
  const FilterRegistry registry = FilterRegistry::built_in();
  // The chunk's own mask is 1, and 0 is passed instead. Unshuffling only moves bytes and has no
  // means of noticing the mistake, so the call succeeds and only the values show it.
  const auto wrong = registry.undo_pipeline(c.pipeline, 0, read_bytes(c.chunks[1].raw), c.element_size, c.chunk_bytes);
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(*wrong, read_bytes(c.chunks[1].expected));
  // Every filter masked: the stored bytes as they are.
  const common::ByteBuffer raw = read_bytes(c.chunks[0].raw);
  // Bits 0 and 1 cover both entries. The result is the compressed data itself, so it is compared
  // with raw and not held to chunk_bytes.
  const auto none = registry.undo_pipeline(c.pipeline, 0b11, raw, c.element_size, c.chunk_bytes);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, raw);
}

// Damaged copies of real chunks fail with the filter's own error; nothing is returned.
TEST(FilterFixtures, DamagedChunksFail) {
  // One way to spoil a case's first chunk. mutate changes the bytes in place, and message_start is
  // only a prefix because some messages go on with values taken from the data, such as the
  // checksums.
  struct Damage {
    std::string case_name;
    std::string what;
    std::function<void(common::ByteBuffer&)> mutate;
    Hdf5Error::Kind kind;
    std::string message_start;
  };
  // Each damage aims at one check. Three bytes can't hold the four-byte Fletcher sum. 0x79 puts 9
  // in the low half of the first zlib byte, where deflate is 8. A changed Adler-32 trailer leaves
  // the compressed data intact, yet the chunk must still fail. For scale-offset, 20 bytes is one
  // short of the 21-byte header, while 30 leaves a whole header and 9 bytes of packed values.
  const std::vector<Damage> damages = {
      {"fletcher_i4", "one data bit flipped", [](auto& b) { b[5] ^= 0x10; }, Hdf5Error::Kind::ChecksumMismatch,
       "checksum mismatch: expected 0x"},
      {"fletcher_i4", "stored sum changed", [](auto& b) { b.back() ^= 1; }, Hdf5Error::Kind::ChecksumMismatch,
       "checksum mismatch: expected 0x"},
      {"fletcher_odd_i1", "cut to three bytes", [](auto& b) { b.resize(3); }, Hdf5Error::Kind::FilterPipelineError,
       "filter pipeline error: data too short for Fletcher-32 checksum"},
      {"gzip_f8", "cut in half", [](auto& b) { b.resize(b.size() / 2); }, Hdf5Error::Kind::DecompressionError,
       "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
      {"gzip_f8", "zlib header damaged", [](auto& b) { b[0] = 0x79; }, Hdf5Error::Kind::DecompressionError,
       "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
      {"gzip_f8", "adler-32 trailer damaged", [](auto& b) { b.back() ^= 0xFF; }, Hdf5Error::Kind::DecompressionError,
       "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
      {"lz4_f4", "block data cut short", [](auto& b) { b.resize(b.size() - 3); }, Hdf5Error::Kind::DecompressionError,
       "decompression error: LZ4: truncated block data"},
      {"lz4_f4", "header cut short", [](auto& b) { b.resize(7); }, Hdf5Error::Kind::DecompressionError,
       "decompression error: LZ4: input too short for header"},
      {"shuffle_lz4_i8", "block sequences overwritten", [](auto& b) { std::fill(b.begin() + 16, b.end(), 0xFF); }, Hdf5Error::Kind::DecompressionError,
       "decompression error: LZ4: "},
      {"so_i4", "header cut short", [](auto& b) { b.resize(20); }, Hdf5Error::Kind::FilterPipelineError,
       "filter pipeline error: scaleoffset payload is shorter than the filter header"},
      {"so_i4", "packed values cut short", [](auto& b) { b.resize(30); }, Hdf5Error::Kind::FilterPipelineError,
       "filter pipeline error: scaleoffset packed stream ended early"},
      // 60 values of 12 bits fill 90 bytes; the last value loses its low 4 bits.
      {"nbit_i4_p12_o4", "packed values cut short", [](auto& b) { b.resize(89); },
       Hdf5Error::Kind::FilterPipelineError, "filter pipeline error: nbit packed stream ended early"},
  };
  const FilterRegistry registry = FilterRegistry::built_in();
  for (const auto& d : damages) {
    SCOPED_TRACE(d.case_name + ": " + d.what);
    const FilterCase& c = find_case(d.case_name);
    ASSERT_FALSE(c.chunks.empty());
    // Read afresh for every entry, so one damage never carries over into the next.
    common::ByteBuffer raw = read_bytes(c.chunks[0].raw);
    d.mutate(raw);
    const auto out = registry.undo_pipeline(c.pipeline, 0, raw, c.element_size, c.chunk_bytes);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), d.kind);
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the expected text.
    EXPECT_EQ(out.error().message().rfind(d.message_start, 0), 0u) << out.error().message();
  }
}

TEST(FilterRegistry, BuiltInHoldsTheSixFiltersAndRefusesOthers) {
  const FilterRegistry registry = FilterRegistry::built_in();
  EXPECT_EQ(registry.size(), 6u);
  for (uint16_t id : {1, 2, 3, 5, 6, 32004}) EXPECT_TRUE(registry.contains(id)) << id;
  const common::ByteBuffer bytes = {1, 2, 3, 4};
  // Ids around and between the built-in ones, with both ends of the 16-bit range.
  for (uint16_t id : {0, 4, 7, 307, 32001, 65535}) {
    const auto out = registry.apply(id, {}, bytes, 4, 4);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), Hdf5Error::Kind::UnsupportedFilter);
    EXPECT_EQ(out.error().message(), "unsupported filter: filter id " + std::to_string(id));
  }
  // An unknown filter that the chunk's mask skips is never looked up.
  const std::vector<FilterDescriptor> pipeline = {{2, {}, 0, {}}, {4, {}, 0, {}}};
  // Mask 0b10 passes over entry 1 and leaves the shuffle, which has no client data and so uses the
  // element size 2 given here. The planes {1, 2} and {3, 4} interleave to 1, 3, 2, 4.
  const auto skipped = registry.undo_pipeline(pipeline, 0b10, bytes, 2, 4);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, (common::ByteBuffer{1, 3, 2, 4}));
  const auto refused = registry.undo_pipeline(pipeline, 0, bytes, 2, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported filter: filter id 4");
}

TEST(FilterRegistry, PipelineRunsLastEntryFirstAndMaskBitsWrapAt32) {
  // Two entries that leave a trace of their order: each appends its own id.
  FilterRegistry registry;
  for (uint16_t id : {10, 20}) {
    registry.add(id, [id](std::span<const uint32_t>, std::span<const uint8_t> in, size_t, uint64_t) {
      common::ByteBuffer out(in.begin(), in.end());
      out.push_back(static_cast<uint8_t>(id));
      return hdf5::FilterOutput(std::move(out));
    });
  }
  // The second entry is marked optional; it is applied all the same.
  std::vector<FilterDescriptor> pipeline = {{10, {}, 0, {}}, {20, {}, 1, {}}};
  // From an empty input, entry 1 appends 20 first and entry 0 then appends 10. The bound of 0
  // doesn't stop the two bytes: it is handed to the filters, and these don't look at it.
  auto out = registry.undo_pipeline(pipeline, 0, {}, 1, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (common::ByteBuffer{20, 10}));
  // Entry 33 of a long pipeline is skipped by mask bit 1.
  pipeline.assign(34, FilterDescriptor{10, {}, 0, {}});
  // Entries are numbered 0 to 33. Bit 1 covers entry 1 and, since 33 mod 32 is 1, entry 33 too, so
  // 34 - 2 = 32 entries each append a byte.
  out = registry.undo_pipeline(pipeline, 0b10, {}, 1, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 32u);
}

}  // namespace
