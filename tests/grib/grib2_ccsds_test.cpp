// The CCSDS adaptive entropy decoder against libaec's encoder (loaded at run time, so that libaec stays
// out of every link line), and hand-built streams for the options and failures an encoder rarely emits.
#include <dlfcn.h>
#include <libaec.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "grib/grib2/ccsds.h"

namespace {

using grib::detail::aec_decode;
using grib::detail::AecOptions;

using EncodeFn = int (*)(struct aec_stream*);

EncodeFn libaec_encoder() {
  static EncodeFn fn = [] {
    void* h = dlopen("libaec.so.0", RTLD_NOW);
    return h ? reinterpret_cast<EncodeFn>(dlsym(h, "aec_buffer_encode")) : nullptr;
  }();
  return fn;
}

unsigned holding_bytes(unsigned n) { return n <= 8 ? 1 : n <= 16 ? 2 : 4; }

// libaec takes samples little-endian in their holding width.
std::vector<uint8_t> encode_ccsds(const std::vector<uint32_t>& samples, const AecOptions& o) {
  const unsigned w = holding_bytes(o.bits_per_sample);
  std::vector<uint8_t> in(samples.size() * w);
  for (size_t i = 0; i < samples.size(); ++i) {
    for (unsigned b = 0; b < w; ++b) in[i * w + b] = static_cast<uint8_t>(samples[i] >> (8 * b));
  }
  std::vector<uint8_t> out(in.size() * 2 + 1024);
  aec_stream s{};
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  s.bits_per_sample = o.bits_per_sample;
  s.block_size = o.block_size;
  s.rsi = o.rsi;
  s.flags = o.flags & ~unsigned{AEC_DATA_MSB} & ~unsigned{AEC_DATA_3BYTE};
  const int rc = libaec_encoder()(&s);
  EXPECT_EQ(rc, AEC_OK);
  out.resize(s.total_out);
  return out;
}

enum class Kind { kSmooth, kConstantRuns, kNoise, kMixed, kNearBounds };

// Samples of n bits in their holding width (two's complement there for signed samples).
std::vector<uint32_t> make_samples(Kind kind, unsigned n, bool is_signed, size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  const int64_t lo = is_signed ? -(int64_t{1} << (n - 1)) : 0;
  const int64_t hi = is_signed ? (int64_t{1} << (n - 1)) - 1 : (int64_t{1} << n) - 1;
  const uint32_t hold = holding_bytes(n) == 4 ? 0xFFFFFFFFu : (1u << (8 * holding_bytes(n))) - 1;
  std::vector<uint32_t> out(count);
  int64_t x = (lo + hi) / 2;
  for (size_t i = 0; i < count; ++i) {
    switch (kind) {
      case Kind::kSmooth: x += static_cast<int64_t>(rng() % 7) - 3; break;
      case Kind::kConstantRuns: if (rng() % 300 == 0) x = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); break;
      case Kind::kNoise: x = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); break;
      case Kind::kMixed:
        x = (i / 500) % 3 == 0 ? lo : (i / 500) % 3 == 1 ? x + static_cast<int64_t>(rng() % 3) - 1
                                                           : lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
        break;
      case Kind::kNearBounds:
        // Small steps close to one bound, then the other: predictions on either side of its reach.
        x = (i / 40) % 2 == 0 ? lo + static_cast<int64_t>(rng() % 5) : hi - static_cast<int64_t>(rng() % 5);
        break;
    }
    x = std::clamp(x, lo, hi);
    out[i] = static_cast<uint32_t>(static_cast<uint64_t>(x)) & hold;
  }
  return out;
}

struct RoundTrip {
  unsigned n, block, rsi;
  uint8_t flags;
  Kind kind;
  size_t count;
};

// libaec 1.0.6 ignores AEC_PAD_RSI when encoding, and for signed samples of 17 to 31 bits its
// preprocessor bounds the prediction by 32-bit limits rather than the n-bit ones the standard uses; so
// padded intervals are hand-built below and signed preprocessed samples are taken at 16 and 32 bits.
class CcsdsLibaecTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CcsdsLibaecTest, DecodesLibaecStreamsBitExactly) {
  ASSERT_NE(libaec_encoder(), nullptr) << "libaec.so.0 not loadable";
  const RoundTrip& c = GetParam();
  const AecOptions o{c.n, c.block, c.rsi, c.flags};
  const auto samples = make_samples(c.kind, c.n, (c.flags & AEC_DATA_SIGNED) != 0, c.count, c.n * 131 + c.block);
  const auto coded = encode_ccsds(samples, o);
  auto decoded = aec_decode(coded, o, samples.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ((*decoded)[i], samples[i]) << "sample " << i;
}

// The scaled decode against the samples scaled one at a time, bit for bit, into buffers that an earlier,
// longer decode left full: nothing of it may show through.
TEST_P(CcsdsLibaecTest, ScaledDecodeIsTheSamplesScaledOneByOne) {
  ASSERT_NE(libaec_encoder(), nullptr) << "libaec.so.0 not loadable";
  const RoundTrip& c = GetParam();
  const AecOptions o{c.n, c.block, c.rsi, c.flags};
  const auto samples = make_samples(c.kind, c.n, (c.flags & AEC_DATA_SIGNED) != 0, c.count, c.n * 37 + c.rsi);
  const auto coded = encode_ccsds(samples, o);
  const grib::detail::Scaling s{-1.5e3, 0.25, 0.1};
  std::vector<uint32_t> interval(size_t{c.block} * c.rsi + 7, 0xFFFFFFFFu);
  std::vector<double> values(samples.size() + 100, NAN);
  for (int pass = 0; pass < 2; ++pass) {
    auto n = grib::detail::aec_decode_scaled_into(coded, o, samples.size(), s, interval, values);
    ASSERT_TRUE(n.ok()) << n.error();
    ASSERT_EQ(*n, samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(values[i]), std::bit_cast<uint64_t>(s.apply(static_cast<double>(samples[i]))))
          << "pass " << pass << " sample " << i;
    }
  }
}

constexpr uint8_t kPP = AEC_DATA_PREPROCESS;
constexpr uint8_t kSigned = AEC_DATA_SIGNED;
constexpr uint8_t kRestricted = AEC_RESTRICTED;

INSTANTIATE_TEST_SUITE_P(
    Streams, CcsdsLibaecTest,
    ::testing::Values(
        RoundTrip{2, 8, 16, kPP, Kind::kSmooth, 1001}, RoundTrip{3, 16, 32, kPP, Kind::kMixed, 2003},
        RoundTrip{4, 32, 64, kPP, Kind::kConstantRuns, 5000}, RoundTrip{5, 8, 7, kPP, Kind::kNoise, 999},
        RoundTrip{8, 32, 128, kPP, Kind::kSmooth, 4096}, RoundTrip{8, 8, 8, 0, Kind::kNoise, 100},
        RoundTrip{8, 16, 64, 0, Kind::kConstantRuns, 9000}, RoundTrip{12, 16, 100, kPP, Kind::kMixed, 6000},
        RoundTrip{12, 64, 4, kPP, Kind::kSmooth, 3001}, RoundTrip{16, 32, 128, kPP | kSigned, Kind::kSmooth, 4000},
        RoundTrip{16, 8, 1, kPP | kSigned, Kind::kNoise, 333}, RoundTrip{14, 16, 32, kSigned, Kind::kMixed, 2500},
        RoundTrip{17, 32, 128, kPP, Kind::kSmooth, 3000}, RoundTrip{24, 64, 32, kPP, Kind::kMixed, 7000},
        RoundTrip{24, 16, 16, kPP, Kind::kNoise, 1500}, RoundTrip{32, 32, 64, kPP, Kind::kSmooth, 2000},
        RoundTrip{32, 8, 8, 0, Kind::kNoise, 200}, RoundTrip{31, 16, 16, kPP, Kind::kConstantRuns, 4000},
        RoundTrip{2, 16, 16, kPP | kRestricted, Kind::kNoise, 800},
        RoundTrip{3, 8, 64, kPP | kRestricted, Kind::kSmooth, 1200},
        RoundTrip{4, 32, 32, kPP | kRestricted, Kind::kMixed, 3000},
        RoundTrip{32, 16, 16, kPP | kSigned, Kind::kConstantRuns, 4000},
        RoundTrip{31, 16, 16, kSigned, Kind::kConstantRuns, 4000},
        RoundTrip{8, 32, 128, kPP, Kind::kNearBounds, 5000}, RoundTrip{16, 32, 128, kPP, Kind::kNearBounds, 5003},
        RoundTrip{32, 16, 64, kPP, Kind::kNearBounds, 3000}, RoundTrip{11, 8, 3, kPP, Kind::kNearBounds, 777},
        RoundTrip{16, 32, 128, kPP | kSigned, Kind::kNearBounds, 4000}));

// MSB-first bit writer for hand-built streams.
struct Bits {
  std::vector<uint8_t> bytes;
  unsigned used = 8;
  void put(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
      ++used;
    }
  }
  void fs(unsigned zeros) {
    for (unsigned i = 0; i < zeros; ++i) put(0, 1);
    put(1, 1);
  }
};

TEST(Ccsds, BitsPerSampleLimits) {
  const std::vector<uint8_t> any{0xFF, 0x00};
  struct Row {
    unsigned n;
    const char* text;
  };
  for (const Row& r : {Row{1, "Invalid bits_per_sample: 1"}, Row{33, "AEC: bits_per_sample 33 exceeds maximum of 32"}}) {
    auto d = aec_decode(any, AecOptions{r.n, 8, 8, 0}, 10);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), r.text);
  }
}

TEST(Ccsds, UncompressedBlockYieldsItsOctets) {
  Bits b;
  b.put(7, 3);  // all-ones identifier of n = 8: no compression
  const std::vector<uint32_t> want{9, 200, 0, 255, 17, 33, 128, 1};
  for (uint32_t v : want) b.put(v, 8);
  auto d = aec_decode(b.bytes, AecOptions{8, 8, 16, 0}, 8);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, want);
}

TEST(Ccsds, RestOfSegmentZeroBlockStopsAtSegmentOrInterval) {
  struct Row {
    unsigned rsi;
    size_t blocks;
  };
  for (const Row& r : {Row{128, 64}, Row{10, 10}}) {
    Bits b;
    b.put(0, 3);  // low-entropy identifier
    b.put(0, 1);  // zero block
    b.fs(4);      // z = 5: rest of segment
    auto d = aec_decode(b.bytes, AecOptions{8, 8, r.rsi, 0}, 100000);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->size(), r.blocks * 8) << "rsi " << r.rsi;
    EXPECT_EQ(std::count(d->begin(), d->end(), 0u), static_cast<long>(r.blocks * 8));
  }
}

TEST(Ccsds, ZeroBlocksBeyondTheIntervalAreRefused) {
  Bits b;
  b.put(0, 3);
  b.put(0, 1);
  b.fs(10);  // z = 10 blocks, more than an interval of 4 holds
  auto d = aec_decode(b.bytes, AecOptions{8, 8, 4, 0}, 1000);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "AEC decode error: AEC: not enough RSI buffer space for 80 zero samples (size=32, used=0)");
}

TEST(Ccsds, PaddedIntervalsRestartOnAnOctetBoundary) {
  // n = 5, J = 8, one block per interval: 3 + 40 bits, then 5 pad bits before the next interval.
  Bits b;
  std::vector<uint32_t> want;
  for (unsigned block = 0; block < 2; ++block) {
    b.put(7, 3);
    for (unsigned i = 0; i < 8; ++i) {
      want.push_back((block * 8 + i * 3) % 32);
      b.put(want.back(), 5);
    }
    b.put(block == 0 ? 0x1F : 0, 5);  // the padding holds ones, which must be skipped, not decoded
  }
  auto padded = aec_decode(b.bytes, AecOptions{5, 8, 1, grib::detail::kAecPadRsi}, 16);
  ASSERT_TRUE(padded.ok()) << padded.error();
  EXPECT_EQ(*padded, want);
  auto unpadded = aec_decode(b.bytes, AecOptions{5, 8, 1, 0}, 16);
  ASSERT_TRUE(unpadded.ok());
  EXPECT_NE(*unpadded, want);
}

TEST(Ccsds, SecondExtensionIndexAbove90IsRefused) {
  Bits b;
  b.put(0, 3);
  b.put(1, 1);  // second extension
  b.fs(91);
  auto d = aec_decode(b.bytes, AecOptions{8, 8, 16, 0}, 8);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "AEC decode error: AEC: SE table index out of bounds: 91");
}

TEST(Ccsds, PreprocessedReferenceAndMappedValues) {
  Bits b;
  b.put(7, 3);  // no compression; the first sample is the reference
  for (uint32_t v : {100u, 1u, 2u, 0u, 0u, 0u, 0u, 0u}) b.put(v, 8);
  auto d = aec_decode(b.bytes, AecOptions{8, 8, 16, grib::detail::kAecPreprocess}, 4);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, (std::vector<uint32_t>{100, 99, 100, 100}));
}

TEST(Ccsds, PayloadCutInsideABlockYieldsTheCompleteBlocks) {
  ASSERT_NE(libaec_encoder(), nullptr);
  const AecOptions o{12, 16, 8, grib::detail::kAecPreprocess};
  const auto samples = make_samples(Kind::kNoise, 12, false, 16 * 8 * 3, 5);
  auto coded = encode_ccsds(samples, o);
  coded.resize(coded.size() / 2);
  auto d = aec_decode(coded, o, samples.size());
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_LT(d->size(), samples.size());
  ASSERT_GT(d->size(), 0u);
  for (size_t i = 0; i < d->size(); ++i) ASSERT_EQ((*d)[i], samples[i]) << i;
}

// A libaec stream cut after every octet: the decoded samples are always a prefix of the encoded ones,
// never fewer for a longer cut, and all of them once the stream is whole; the word-at-a-time refill and
// the octet-by-octet tail meet at every distance from the end.
TEST(Ccsds, EveryCutOfAStreamDecodesToAPrefixOfItsSamples) {
  ASSERT_NE(libaec_encoder(), nullptr);
  const struct {
    AecOptions o;
    Kind kind;
  } rows[] = {{AecOptions{12, 16, 8, grib::detail::kAecPreprocess}, Kind::kMixed},
              {AecOptions{16, 32, 4, grib::detail::kAecPreprocess}, Kind::kNearBounds},
              {AecOptions{7, 8, 16, 0}, Kind::kConstantRuns},
              {AecOptions{24, 16, 2, grib::detail::kAecPreprocess}, Kind::kSmooth}};
  for (const auto& r : rows) {
    const auto samples = make_samples(r.kind, r.o.bits_per_sample, false, 700, r.o.bits_per_sample);
    const auto coded = encode_ccsds(samples, r.o);
    uint64_t before = 0;
    for (size_t cut = 0; cut <= coded.size(); ++cut) {
      const std::vector<uint8_t> part(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
      auto d = aec_decode(part, r.o, samples.size());
      ASSERT_TRUE(d.ok()) << "n " << r.o.bits_per_sample << " cut " << cut << ": " << d.error();
      ASSERT_GE(d->size(), before) << "n " << r.o.bits_per_sample << " cut " << cut;
      before = d->size();
      for (size_t i = 0; i < d->size(); ++i) ASSERT_EQ((*d)[i], samples[i]) << "cut " << cut << " sample " << i;
    }
    EXPECT_EQ(before, samples.size()) << "n " << r.o.bits_per_sample;
  }
}

TEST(Ccsds, UnusableBlockSizeOrIntervalIsRefused) {
  const std::vector<uint8_t> any{0xE0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const AecOptions& o : {AecOptions{8, 0, 8, 0}, AecOptions{8, 7, 8, 0}, AecOptions{8, 8, 0, 0}}) {
    auto d = aec_decode(any, o, 8);
    EXPECT_FALSE(d.ok()) << "J=" << o.block_size << " r=" << o.rsi;
  }
}

}  // namespace
