// decode_chunk, the one decoder of stored chunks: each pipeline gives what undoing its entries one by one
// gives, the fused shuffle + deflate path included (it alone takes its buffers from the caller), the
// filter mask passes over entries in every path, and failures are the filters' own.
#include "hdf5/filters/pipeline.h"

#include <libdeflate.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/filters/shuffle.h"

namespace hdf5 {
namespace {

using Buffer = common::ByteBuffer;

Buffer chunk_pattern(size_t n) {
  Buffer b(n);
  uint32_t x = 7;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>((x >> 16) & 0x0F);  // compressible, yet every byte plane differs
  }
  return b;
}

// The writer's side of the shuffle: byte j of element i goes to plane j.
Buffer shuffle_chunk_forward(const Buffer& in, size_t n) {
  const size_t m = in.size() / n;
  Buffer out(in);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) out[j * m + i] = in[i * n + j];
  }
  return out;
}

Buffer zlib_compress_chunk(const Buffer& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Buffer out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Counts what the decoder takes and hands back.
struct CountingBuffers final : ChunkBuffers {
  int taken = 0;
  int given = 0;
  Buffer take(size_t n) override {
    ++taken;
    return Buffer(n, 0xAB);  // old bytes, as a recycled buffer holds: the decoder must write every one
  }
  void give(Buffer&&) override { ++given; }
};

const FilterDescriptor kShuffle4{kFilterShuffle, {}, 0, {4}};
const FilterDescriptor kDeflate{kFilterDeflate, {}, 0, {6}};

TEST(DecodeChunk, EveryPathGivesTheDecodedChunk) {
  FilterRegistry replaced = FilterRegistry::built_in();
  // The same shuffle registered by the caller: no longer the built-in one, so the pipeline is not fused.
  replaced.add(kFilterShuffle, [](std::span<const uint32_t> cd, std::span<const uint8_t> in, size_t e, uint64_t) {
    return FilterOutput(shuffle_filter(in, shuffle_element_size(cd, e)));
  });
  const FilterRegistry built_in = FilterRegistry::built_in();
  struct Case {
    const char* name;
    const FilterRegistry* registry;
    std::vector<FilterDescriptor> pipeline;
    uint32_t mask;
    size_t size;
    bool shuffled, deflated;
    int taken, given;  // the fused path alone uses the caller's buffers
  };
  const size_t kLarge = (size_t{1} << 20) + 4096;  // beyond the thread's inflate buffer
  // A large chunk inflates into the one buffer it is returned in and is unshuffled there: whatever its
  // planes' lengths, nothing else of its size is taken.
  const std::vector<Case> cases = {
      {"shuffle + deflate", &built_in, {kShuffle4, kDeflate}, 0, 4000, true, true, 1, 0},
      {"shuffle + deflate, large chunk", &built_in, {kShuffle4, kDeflate}, 0, kLarge, true, true, 1, 0},
      {"shuffle + deflate, large chunk of a prime count of elements and a tail", &built_in, {kShuffle4, kDeflate},
       0, 4 * 1000003 + 3, true, true, 1, 0},
      {"shuffle + deflate, caller's shuffle", &replaced, {kShuffle4, kDeflate}, 0, 4000, true, true, 0, 0},
      {"shuffle skipped by the mask", &built_in, {kShuffle4, kDeflate}, 0b01, 4000, false, true, 0, 0},
      {"shuffle skipped by mask bit 32", &built_in, {kShuffle4, kDeflate}, 0b01, 4000, false, true, 0, 0},
      {"deflate skipped by the mask", &built_in, {kShuffle4, kDeflate}, 0b10, 4000, true, false, 0, 0},
      {"both skipped", &built_in, {kShuffle4, kDeflate}, 0b11, 4000, false, false, 0, 0},
      {"deflate alone", &built_in, {kDeflate}, 0, 4000, false, true, 0, 0},
      {"deflate then shuffle", &built_in, {kDeflate, kShuffle4}, 0, 4000, true, true, 0, 0},
      {"no pipeline", &built_in, {}, 0, 4000, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer raw = chunk_pattern(c.size);
    Buffer stored = raw;
    const bool shuffle_first = !c.pipeline.empty() && c.pipeline[0].id == kFilterShuffle;
    // Written as the library writes: entry 0 first. A skipped entry was never applied.
    if (shuffle_first) {
      if (c.shuffled) stored = shuffle_chunk_forward(stored, 4);
      if (c.deflated) stored = zlib_compress_chunk(stored);
    } else {
      if (c.deflated) stored = zlib_compress_chunk(stored);
      if (c.shuffled) stored = shuffle_chunk_forward(stored, 4);
    }
    CountingBuffers buffers;
    std::vector<FilterDescriptor> pipeline = c.pipeline;
    const uint32_t used_mask = c.mask;
    if (std::string(c.name).find("bit 32") != std::string::npos) {
      // 33 entries: mask bit 0 passes over entry 0 and entry 32 (both shuffles by 4); entries 2 to 31 are
      // shuffles by element size 1, which change nothing, so only the deflate of entry 1 is undone.
      pipeline.assign(33, FilterDescriptor{kFilterShuffle, {}, 0, {1}});
      pipeline[0] = kShuffle4;
      pipeline[1] = kDeflate;
      pipeline[32] = kShuffle4;
    }
    const auto got = decode_chunk(*c.registry, pipeline, used_mask, stored, 4, c.size, buffers);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, raw);
    EXPECT_EQ(buffers.taken, c.taken);
    EXPECT_EQ(buffers.given, c.given);
    // The same through the registry entry by entry.
    const auto one_by_one = c.registry->undo_pipeline(pipeline, used_mask, stored, 4, c.size);
    ASSERT_TRUE(one_by_one.ok());
    EXPECT_EQ(*one_by_one, *got);
    EXPECT_EQ(pipeline_applies(pipeline, used_mask), c.shuffled || c.deflated);
  }
}

TEST(DecodeChunk, FailuresAreTheFiltersOwn) {
  const FilterRegistry registry = FilterRegistry::built_in();
  const Buffer garbage = chunk_pattern(64);
  struct Case {
    const char* name;
    std::vector<FilterDescriptor> pipeline;
    uint32_t mask;
    std::string message;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"fused, corrupt stream", {kShuffle4, kDeflate}, 0,
       "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
      {"deflate alone, corrupt stream", {kDeflate}, 0,
       "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
      {"szip", {FilterDescriptor{4, {}, 0, {}}}, 0, "unsupported filter: filter id 4"},
      {"szip skipped by the mask", {FilterDescriptor{4, {}, 0, {}}}, 0b1, ""},
      {"szip after a shuffle", {kShuffle4, FilterDescriptor{4, {}, 0, {}}}, 0, "unsupported filter: filter id 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBuffers buffers;
    const auto got = decode_chunk(registry, c.pipeline, c.mask, garbage, 4, 4000, buffers);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, garbage);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(buffers.given, 0);
  }
}

TEST(DecodeChunk, PipelineAppliesUnlessEveryEntryIsMasked) {
  struct Case {
    size_t entries;
    uint32_t mask;
    bool applies;
  };
  const std::vector<Case> cases = {
      {0, 0, false}, {1, 0, true}, {1, 1, false}, {2, 0b01, true}, {2, 0b11, false}, {33, 0xFFFFFFFFu, false},
      {33, 0xFFFFFFFEu, true},  // entries 0 and 32 share bit 0
  };
  for (const Case& c : cases) {
    const std::vector<FilterDescriptor> pipeline(c.entries, kDeflate);
    EXPECT_EQ(pipeline_applies(pipeline, c.mask), c.applies) << c.entries << " entries, mask " << c.mask;
  }
}

}  // namespace
}  // namespace hdf5
