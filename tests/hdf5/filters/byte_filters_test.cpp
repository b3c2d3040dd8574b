// The byte-level filters on hand-built inputs: the edge cases of their framing and every malformed input.
// Streams are produced by libdeflate's and liblz4's own compressors, framing is laid out by hand.
#include <libdeflate.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/filters/deflate.h"
#include "hdf5/filters/fletcher32.h"
#include "hdf5/filters/lz4.h"
#include "hdf5/filters/shuffle.h"
#include "hdf5/base/checksum.h"

namespace {

using hdf5::Hdf5Error;
using Buffer = common::ByteBuffer;  // what the filters take and give

Buffer pattern(size_t n, uint32_t seed = 1) {
  Buffer b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The writer's side of the shuffle, for round trips: byte j of element i goes to plane j.
Buffer shuffle_forward(const Buffer& in, size_t n) {
  if (n <= 1 || in.size() < n) return in;
  const size_t m = in.size() / n;
  Buffer out(in);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) out[j * m + i] = in[i * n + j];
  }
  return out;
}

TEST(Shuffle, TenBytesOfFourByteElementsKeepTheirTail) {
  const Buffer in = {0, 4, 1, 5, 2, 6, 3, 7, 0xAA, 0xBB};
  EXPECT_EQ(hdf5::shuffle_filter(in, 4), (Buffer{0, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0xBB}));
}

TEST(Shuffle, SmallElementsAndShortInputsComeBackUnchanged) {
  const Buffer in = {9, 8, 7};
  EXPECT_EQ(hdf5::shuffle_filter(in, 0), in);
  EXPECT_EQ(hdf5::shuffle_filter(in, 1), in);
  EXPECT_EQ(hdf5::shuffle_filter(in, 4), in);
  EXPECT_EQ(hdf5::shuffle_filter(Buffer{}, 8), Buffer{});
}

TEST(Shuffle, RoundTripsEveryElementSizeWithAndWithoutTail) {
  // Sizes 4 and 8 take vector loops of 16 elements with a scalar tail, 2 its own loop, the others the
  // general one.
  for (size_t n = 2; n <= 17; ++n) {
    for (size_t len : {n, 3 * n, 15 * n, 16 * n, 32 * n + 1, 100 * n + n / 2, 1001 * n + n - 1}) {
      const Buffer original = pattern(len, static_cast<uint32_t>(n * 31 + len));
      EXPECT_EQ(hdf5::shuffle_filter(shuffle_forward(original, n), n), original) << "n=" << n << " len=" << len;
    }
  }
}

TEST(Shuffle, InPlaceGivesWhatTheCopyGives) {
  // Planes cut into whole segments (a length with a divisor near a page), planes with a partial last
  // segment (a prime count of elements), fewer elements than a segment, and a tail after the last element.
  const size_t lengths[] = {1, 3, 16, 4095, 4096, 4097, 8192, 12289, 65536, 259200, 1000003, 972000};
  for (size_t n : {2, 3, 4, 8}) {
    for (size_t m : lengths) {
      for (size_t tail : {size_t{0}, n - 1}) {
        const size_t len = m * n + tail;
        const Buffer shuffled = shuffle_forward(pattern(len, static_cast<uint32_t>(m + n)), n);
        Buffer in_place = shuffled;
        hdf5::unshuffle_in_place(in_place, n);
        EXPECT_EQ(in_place, hdf5::shuffle_filter(shuffled, n)) << "n=" << n << " m=" << m << " tail=" << tail;
      }
    }
  }
  for (size_t n : {0, 1, 4}) {
    Buffer short_input = {9, 8, 7};
    hdf5::unshuffle_in_place(short_input, n);
    EXPECT_EQ(short_input, (Buffer{9, 8, 7})) << n;
  }
}

TEST(Fletcher32, SumOfTheDocumentedWords) {
  EXPECT_EQ(hdf5::fletcher32_checksum(Buffer{1, 2, 3, 4}), 0x05080406u);
  EXPECT_EQ(hdf5::fletcher32_checksum(Buffer{}), 0u);
  // An odd last byte is the high half of a last word.
  EXPECT_EQ(hdf5::fletcher32_checksum(Buffer{1, 2, 3}), hdf5::fletcher32_checksum(Buffer{1, 2, 3, 0}));
}

// The sum over bytes handed in pieces equals the whole-buffer sum whatever the cuts: pieces of odd length
// (a word split between two), cuts at and around the 360-word folds, and lengths that leave an odd byte.
TEST(Fletcher32, PiecesSumAsTheWholeBuffer) {
  for (const size_t length : {size_t{0}, size_t{1}, size_t{719}, size_t{720}, size_t{721}, size_t{5000}, size_t{5001}}) {
    Buffer data(length);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const uint32_t whole = hdf5::fletcher32_checksum(data);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{719}, size_t{720}, size_t{1001}}) {
      hdf5::Fletcher32 sum;
      for (size_t at = 0; at < length; at += piece) {
        sum.update(std::span<const uint8_t>(data).subspan(at, std::min(piece, length - at)));
      }
      EXPECT_EQ(sum.value(), whole) << length << " bytes in pieces of " << piece;
    }
  }
}

TEST(Fletcher32Filter, VerifiesAndStripsTheStoredSum) {
  auto out = hdf5::fletcher32_filter(Buffer{1, 2, 3, 4, 0x06, 0x04, 0x08, 0x05});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (Buffer{1, 2, 3, 4}));
  out = hdf5::fletcher32_filter(Buffer{0, 0, 0, 0});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
}

TEST(Fletcher32Filter, RefusesShortInputsAndWrongSums) {
  for (size_t n = 0; n <= 3; ++n) {
    const auto out = hdf5::fletcher32_filter(Buffer(n, 0));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "filter pipeline error: data too short for Fletcher-32 checksum");
  }
  const auto out = hdf5::fletcher32_filter(Buffer{1, 2, 3, 4, 0x2B, 0x1A, 0, 0});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Hdf5Error::Kind::ChecksumMismatch);
  EXPECT_EQ(out.error().message(), "checksum mismatch: expected 0x00001a2b, got 0x05080406");
}

Buffer zlib_compress(const Buffer& data, int level = 6) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Buffer out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

TEST(Deflate, DecodesWhateverSizeTheStreamHoldsWithinTheLimit) {
  const Buffer data = pattern(10000);
  const Buffer z = zlib_compress(data);
  // The chunk's size as first capacity, and capacities both too large and much too small (growth).
  for (uint64_t hint : {10000ull, 20000ull, 1ull, 100ull, 9999ull}) {
    const auto out = hdf5::deflate_filter(z, hint);
    ASSERT_TRUE(out.ok()) << hint << ": " << out.error().message();
    EXPECT_EQ(*out, data) << hint;
  }
  const auto empty = hdf5::deflate_filter(zlib_compress(Buffer{}), 16);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Bytes after the end of the stream are not data.
  Buffer trailing = z;
  trailing.insert(trailing.end(), {1, 2, 3});
  const auto out = hdf5::deflate_filter(trailing, 10000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, data);
}

TEST(Deflate, ALargeChunkInflatesIntoTheBufferGivenWithoutALeftoverOfItsOldBytes) {
  // 3 MiB: above the per-thread buffer, so `large` is used; given full of other bytes, as a recycled
  // buffer is, or empty; a stream longer than the announced chunk grows it.
  Buffer data(3u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const Buffer z = zlib_compress(data);
  struct Case {
    size_t given;
    uint64_t announced;
  };
  for (const Case c : {Case{0, data.size()}, Case{data.size(), data.size()}, Case{data.size() / 2, data.size() / 2}}) {
    common::ByteBuffer large(c.given, 0xAB);
    const auto got = hdf5::deflate_into_thread_buffer(z, c.announced, large);
    ASSERT_TRUE(got.ok()) << c.given;
    ASSERT_EQ(got->size(), data.size()) << c.given;
    EXPECT_EQ(std::memcmp(got->data(), data.data(), data.size()), 0) << c.given;
    EXPECT_EQ(got->data(), large.data()) << c.given;
  }
}

// The pipeline prepares `large` for a chunk by inflates_into_thread_buffer: the filter must choose its
// buffer by that same bound, on both sides of it, or a chunk lands in a buffer its caller did not prepare.
TEST(Deflate, TheThreadBufferBoundIsTheOneTheCallerAsks) {
  const uint64_t bound = hdf5::kThreadInflateBufferBytes;
  for (const uint64_t chunk_bytes : {uint64_t{4096}, bound - 1, bound, bound + 1, 2 * bound}) {
    Buffer data(static_cast<size_t>(chunk_bytes));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    common::ByteBuffer large;
    const auto got = hdf5::deflate_into_thread_buffer(zlib_compress(data), chunk_bytes, large);
    ASSERT_TRUE(got.ok()) << chunk_bytes;
    ASSERT_EQ(got->size(), data.size()) << chunk_bytes;
    EXPECT_EQ(std::memcmp(got->data(), data.data(), data.size()), 0) << chunk_bytes;
    const bool in_large = !large.empty() && got->data() == large.data();
    EXPECT_EQ(in_large, !hdf5::inflates_into_thread_buffer(chunk_bytes)) << chunk_bytes;
  }
  EXPECT_TRUE(hdf5::inflates_into_thread_buffer(bound));
  EXPECT_FALSE(hdf5::inflates_into_thread_buffer(bound + 1));
}

TEST(Deflate, OutputIsHeldToTheChunkBound) {
  EXPECT_EQ(hdf5::decoded_size_limit(1000), 4000u + 65536u);
  EXPECT_EQ(hdf5::decoded_size_limit(uint64_t{1} << 40), uint64_t{4} << 30);
  // Zeros compress about a thousandfold: 4 MiB from a few KiB, announced as a chunk of 1 KiB.
  const Buffer bomb = zlib_compress(Buffer(4u << 20, 0), 9);
  ASSERT_LT(bomb.size(), 8192u);
  const auto out = hdf5::deflate_filter(bomb, 1024);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Hdf5Error::Kind::DecompressionError);
  EXPECT_EQ(out.error().message(),
            "decompression error: DEFLATE decompression failed: output exceeds the limit of 69632 bytes");
  // At exactly the limit the stream is still accepted.
  const Buffer at_limit(hdf5::decoded_size_limit(1024), 7);
  const auto ok = hdf5::deflate_filter(zlib_compress(at_limit), 1024);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, at_limit);
}

TEST(Deflate, InvalidStreamsAreCorrupt) {
  const Buffer z = zlib_compress(pattern(3000));
  Buffer bad_block = z;
  bad_block[2] = 0xFF;  // first block header: reserved block type 3
  const std::vector<Buffer> inputs = {
      Buffer{}, Buffer{0x78}, Buffer{0x78, 0x9C}, Buffer(z.begin(), z.begin() + z.size() / 2),
      Buffer(z.begin(), z.end() - 1), bad_block, pattern(500, 99),
  };
  for (const auto& in : inputs) {
    const auto out = hdf5::deflate_filter(in, 3000);
    ASSERT_FALSE(out.ok()) << in.size();
    EXPECT_EQ(out.error().message(), "decompression error: DEFLATE decompression failed: corrupt deflate stream");
  }
}

// The chunk size the LZ4 cases are decoded for; its bound is far above every total below but one.
constexpr uint64_t kChunk = 1 << 20;

// The plugin's framing: total (8 bytes) and block size (4), big-endian, then (size, bytes) blocks.
struct Lz4Frame {
  Buffer bytes;
  Lz4Frame(uint64_t total, uint32_t block_size) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(total >> (8 * i)));
    put32(block_size);
  }
  void put32(uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Lz4Frame& stored(const Buffer& b) {
    put32(static_cast<uint32_t>(b.size()));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Lz4Frame& compressed(const Buffer& b) {
    Buffer c(LZ4_compressBound(static_cast<int>(b.size())));
    c.resize(LZ4_compress_default(reinterpret_cast<const char*>(b.data()), reinterpret_cast<char*>(c.data()),
                                  static_cast<int>(b.size()), static_cast<int>(c.size())));
    return stored(c);
  }
};

TEST(Lz4, StoredAndCompressedBlocks) {
  const Buffer six = {1, 2, 3, 4, 5, 6};
  auto out = hdf5::lz4_filter(Lz4Frame(6, 6).stored(six).bytes, kChunk);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, six);

  // Block size 4, total 10: blocks of 4, 4 and 2 bytes, mixing stored and compressed ones.
  const Buffer ten = {9, 9, 9, 9, 1, 2, 3, 4, 7, 8};
  out = hdf5::lz4_filter(Lz4Frame(10, 4)
                             .compressed(Buffer(ten.begin(), ten.begin() + 4))
                             .stored(Buffer(ten.begin() + 4, ten.begin() + 8))
                             .stored(Buffer(ten.begin() + 8, ten.end()))
                             .bytes, kChunk);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, ten);

  const Buffer big = Buffer(3000, 5);
  Lz4Frame f(9000, 3000);
  f.compressed(big).compressed(big).compressed(big);
  out = hdf5::lz4_filter(f.bytes, kChunk);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Buffer(9000, 5));
}

TEST(Lz4, EmptyTotalsAndEarlyEnd) {
  auto out = hdf5::lz4_filter(Buffer(8, 0), kChunk);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  Buffer eight_only = Lz4Frame(100, 10).bytes;
  eight_only.resize(8);
  out = hdf5::lz4_filter(eight_only, kChunk);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  out = hdf5::lz4_filter(Lz4Frame(0, 10).stored(Buffer{1, 2}).bytes, kChunk);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  // The input ends after a whole block while the total asks for more: what was decoded is the result.
  out = hdf5::lz4_filter(Lz4Frame(8, 4).stored(Buffer{1, 2, 3, 4}).bytes, kChunk);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (Buffer{1, 2, 3, 4}));
}

TEST(Lz4, MalformedFramesFail) {
  struct Case {
    std::string what;
    Buffer input;
    std::string message;
  };
  Buffer cut_header = Lz4Frame(10, 4).bytes;
  cut_header.resize(10);
  Buffer cut_block = Lz4Frame(10, 10).stored(Buffer(10, 1)).bytes;
  cut_block.pop_back();
  Lz4Frame g(100, 100);
  g.stored(Buffer(20, 0xFF));
  Buffer half_size = Lz4Frame(10, 4).stored(Buffer{1, 2, 3, 4}).bytes;
  half_size.insert(half_size.end(), {0, 0});
  const std::vector<Case> cases = {
      {"seven bytes", Buffer(7, 0), "decompression error: LZ4: input too short for header"},
      {"no block size", cut_header, "decompression error: LZ4: truncated block header"},
      {"only the block size", Lz4Frame(10, 4).bytes, "decompression error: LZ4: truncated block header"},
      {"half a compressed size", half_size, "decompression error: LZ4: truncated block header"},
      {"short block data", cut_block, "decompression error: LZ4: truncated block data"},
      {"invalid block", g.bytes, "decompression error: LZ4: malformed compressed block"},
      {"total beyond what the input can hold", Lz4Frame(255 * 32 + 65, 4).stored(Buffer(16, 0)).bytes,
       "decompression error: LZ4: decoded size 8225 is more than 32 input bytes can hold"},
      {"total of 2^63", Lz4Frame(uint64_t{1} << 63, 4).stored(Buffer(4, 0)).bytes,
       "decompression error: LZ4: decoded size 9223372036854775808 is more than 20 input bytes can hold"},
  };
  for (const auto& c : cases) {
    const auto out = hdf5::lz4_filter(c.input, kChunk);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().kind(), Hdf5Error::Kind::DecompressionError) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
  // A total the input could hold, but far beyond what a chunk of 1 KiB may decode to.
  ASSERT_EQ(hdf5::decoded_size_limit(1024), 69632u);
  Lz4Frame large(4096 * 20, 4096);
  for (int i = 0; i < 20; ++i) large.compressed(Buffer(4096, 1));
  const auto over = hdf5::lz4_filter(large.bytes, 1024);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "decompression error: LZ4: decoded size 81920 exceeds the limit of 69632 bytes");
  const auto under = hdf5::lz4_filter(large.bytes, 4096 * 20);
  ASSERT_TRUE(under.ok()) << under.error().message();
  EXPECT_EQ(*under, Buffer(4096 * 20, 1));

  // At the bound itself the total is accepted.
  EXPECT_EQ(hdf5::lz4_total_limit(32), 255u * 32 + 64);
  const auto at_bound = hdf5::lz4_filter(Lz4Frame(255 * 32 + 64, 16).stored(Buffer(16, 3)).bytes, kChunk);
  ASSERT_TRUE(at_bound.ok());
  EXPECT_EQ(*at_bound, Buffer(16, 3));
}

}  // namespace
