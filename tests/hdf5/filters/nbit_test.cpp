// N-bit decoding on hand-built client data and packed streams: bit placement in both byte orders, the
// descriptor classes, and every check of the client data and the stream.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/filters/nbit.h"

namespace {

using Buffer = common::ByteBuffer;  // what the filters take and give
using Values = std::vector<uint32_t>;

// Client data with its leading value count filled in: no-op flag, element count, then the descriptor.
Values cd(Values rest) {
  rest.insert(rest.begin(), static_cast<uint32_t>(rest.size() + 1));
  return rest;
}

hdf5::FilterOutput nbit_decode(const Buffer& in, const Values& client_data, uint64_t chunk_bytes = 1 << 20) {
  return hdf5::nbit_filter(in, client_data, chunk_bytes);
}

void expect_bytes(const hdf5::FilterOutput& out, const Buffer& expected) {
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, expected);
}

TEST(Nbit, TwelveBitsInBothByteOrders) {
  const Buffer stream = {0xAC, 0xC0};  // 1010 1100 1100, then padding
  expect_bytes(nbit_decode(stream, cd({0, 1, 1, 2, 0, 12, 0})), (Buffer{0xCC, 0x0A}));
  expect_bytes(nbit_decode(stream, cd({0, 1, 1, 2, 1, 12, 0})), (Buffer{0x0A, 0xCC}));
}

TEST(Nbit, ValuesAtAnOffsetAndAcrossByteBoundaries) {
  // Size 4, precision 8, offset 4: bytes 0 and 1 take the low and high nibble of each value.
  expect_bytes(nbit_decode(Buffer{0xAB, 0x5C}, cd({0, 2, 1, 4, 0, 8, 4})),
               (Buffer{0xB0, 0x0A, 0, 0, 0xC0, 0x05, 0, 0}));
  // Two 12-bit values fill three bytes; the second starts in the middle of the second byte.
  expect_bytes(nbit_decode(Buffer{0xAB, 0xCD, 0xEF}, cd({0, 2, 1, 2, 0, 12, 0})), (Buffer{0xBC, 0x0A, 0xEF, 0x0D}));
  // Big-endian, precision 21 at offset 7 of 4 bytes: value 0x1ABCDE sits in bits 7..27.
  const uint32_t v = 0x1ABCDE;
  const uint32_t placed = v << 7;
  const Buffer stream = {static_cast<uint8_t>(v >> 13), static_cast<uint8_t>(v >> 5), static_cast<uint8_t>(v << 3)};
  expect_bytes(nbit_decode(stream, cd({0, 1, 1, 4, 1, 21, 7})),
               (Buffer{static_cast<uint8_t>(placed >> 24), static_cast<uint8_t>(placed >> 16),
                      static_cast<uint8_t>(placed >> 8), static_cast<uint8_t>(placed)}));
  // A value wholly inside one byte: 3 bits at offset 2.
  expect_bytes(nbit_decode(Buffer{0b10101100}, cd({0, 2, 1, 1, 0, 3, 2})), (Buffer{0b10100, 0b01100}));
}

TEST(Nbit, ArraysCompoundsAndNoOps) {
  // A 6-byte compound: a no-op byte at 0, an array of two 4-bit values at 2, nothing at 1 and 4..5.
  const Values data = cd({0, 1, 3, 6, 2, 0, 4, 1, 2, 2, 2, 1, 1, 0, 4, 0});
  expect_bytes(nbit_decode(Buffer{0x7E, 0x95}, data), (Buffer{0x7E, 0, 0x09, 0x05, 0, 0}));
  // Members are decoded in their listed order, wherever they sit in the record.
  const Values reversed = cd({0, 1, 3, 2, 2, 1, 1, 1, 0, 8, 0, 0, 1, 1, 0, 8, 0});
  expect_bytes(nbit_decode(Buffer{0x11, 0x22}, reversed), (Buffer{0x22, 0x11}));
}

TEST(Nbit, NoOpFlagReturnsTheInputWhateverFollows) {
  const Buffer in = {1, 2, 3, 4, 5};
  expect_bytes(nbit_decode(in, cd({1, 999, 77, 1234})), in);
}

TEST(Nbit, ZeroElementsDecodeToNothing) { expect_bytes(nbit_decode(Buffer{}, cd({0, 0, 1, 4, 0, 8, 0})), Buffer{}); }

TEST(Nbit, MalformedClientDataAndStreams) {
  struct Case {
    std::string what;
    Values client_data;
    Buffer stream;
    std::string text;
  };
  const Buffer some(16, 0x5A);
  const std::vector<Case> cases = {
      {"two values", Values{2, 0}, some, "nbit filter is missing required client data"},
      {"count 9 of 8 values", Values{9, 0, 1, 1, 1, 0, 8, 0}, some,
       "nbit client data length does not match the encoded parameter count"},
      {"no descriptor", Values{3, 0, 10}, some, "nbit client data ended while parsing a type descriptor"},
      {"atomic size", cd({0, 1, 1}), some, "nbit atomic size is missing"},
      {"atomic byte order", cd({0, 1, 1, 4}), some, "nbit atomic byte order is missing"},
      {"atomic precision", cd({0, 1, 1, 4, 0}), some, "nbit atomic precision is missing"},
      {"atomic offset", cd({0, 1, 1, 4, 0, 8}), some, "nbit atomic offset is missing"},
      {"array size", cd({0, 1, 2}), some, "nbit array size is missing"},
      {"array base", cd({0, 1, 2, 4}), some, "nbit client data ended while parsing a type descriptor"},
      {"compound size", cd({0, 1, 3}), some, "nbit compound size is missing"},
      {"compound member count", cd({0, 1, 3, 4}), some, "nbit compound member count is missing"},
      {"compound member offset", cd({0, 1, 3, 4, 1}), some, "nbit compound member offset is missing"},
      {"no-op size", cd({0, 1, 4}), some, "nbit no-op size is missing"},
      {"unknown class", cd({0, 1, 7, 4}), some, "nbit encountered an unknown descriptor class"},
      {"trailing values", cd({0, 1, 4, 1, 99}), some, "nbit client data contained trailing parameters"},
      {"atomic size 0", cd({0, 1, 1, 0, 0, 1, 0}), some, "nbit atomic size must be non-zero"},
      {"precision 0", cd({0, 1, 1, 2, 0, 0, 0}), some, "nbit atomic precision is invalid"},
      {"precision above width", cd({0, 1, 1, 2, 0, 17, 0}), some, "nbit atomic precision is invalid"},
      {"precision and offset above width", cd({0, 1, 1, 2, 0, 12, 5}), some,
       "nbit atomic precision and offset exceed the type width"},
      {"array not a multiple of its base", cd({0, 1, 2, 5, 1, 2, 0, 8, 0}), some,
       "nbit array size is inconsistent with its base type"},
      {"member past the record", cd({0, 1, 3, 4, 1, 2, 1, 4, 0, 8, 0}), some,
       "nbit compound member extends past the record size"},
      {"member offset overflow", cd({0, 1, 3, 4, 1, 0xFFFFFFFF, 1, 4, 0, 8, 0}), some,
       "nbit compound member offset overflowed"},
      {"byte order 2", cd({0, 1, 1, 2, 2, 8, 0}), some, "nbit encountered an unknown byte order"},
      {"stream ends inside an element", cd({0, 3, 1, 4, 0, 12, 0}), Buffer{1, 2, 3, 4},
       "nbit packed stream ended early"},
      {"no-op stream ends", cd({0, 1, 4, 3}), Buffer{1, 2}, "nbit packed stream ended early"},
      {"empty stream", cd({0, 1, 1, 1, 0, 1, 0}), Buffer{}, "nbit packed stream ended early"},
  };
  for (const auto& c : cases) {
    const auto out = nbit_decode(c.stream, c.client_data);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().kind(), hdf5::Hdf5Error::Kind::FilterPipelineError) << c.what;
    EXPECT_EQ(out.error().message(), "filter pipeline error: " + c.text) << c.what;
  }
}

TEST(Nbit, MalformedPartsFailEvenWhenTheyTakeNoBits) {
  // An empty compound that reaches past its record takes no stream bits; it still fails on the first element.
  const auto out = nbit_decode(Buffer{0xFF, 0xFF}, cd({0, 2, 3, 4, 2, 0, 1, 1, 0, 8, 0, 2, 3, 4, 0}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "filter pipeline error: nbit compound member extends past the record size");
}

TEST(Nbit, OutputIsHeldToTheChunkBound) {
  // 2^32 - 1 elements of a 4 GiB record that takes one bit each: far beyond what a 4-byte chunk may hold.
  const auto out = hdf5::nbit_filter(Buffer(8, 0), cd({0, 0xFFFFFFFF, 3, 0xFFFFFFFF, 1, 0, 1, 1, 0, 1, 0}), 4);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "filter pipeline error: nbit output size exceeds the chunk size");
  // A type that takes no bits at all yields zeros up to the bound, and quickly.
  const auto zeros = hdf5::nbit_filter(Buffer{}, cd({0, 65536, 3, 1, 1, 0, 3, 0, 0}), 65536);
  ASSERT_TRUE(zeros.ok()) << zeros.error().message();
  EXPECT_EQ(*zeros, Buffer(65536, 0));
}

TEST(Nbit, DeeplyNestedTypesAreRefused) {
  Values nested = {0, 1};
  for (int i = 0; i < 100; ++i) nested.insert(nested.end(), {2, 1});
  nested.insert(nested.end(), {1, 1, 0, 8, 0});
  const auto out = nbit_decode(Buffer{1}, cd(nested));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "filter pipeline error: nbit type descriptor is nested too deeply");
  // Within the limit the same shape decodes.
  Values shallow = {0, 1};
  for (int i = 0; i < 20; ++i) shallow.insert(shallow.end(), {2, 1});
  shallow.insert(shallow.end(), {1, 1, 0, 8, 0});
  expect_bytes(nbit_decode(Buffer{0x42}, cd(shallow)), Buffer{0x42});
}

TEST(BitReader, ReadsMostSignificantFirstAcrossBytes) {
  const Buffer in = {0b10110011, 0b01011100};
  hdf5::BitReader r(in);
  const std::vector<std::pair<unsigned, unsigned>> reads = {{3, 0b101}, {0, 0}, {6, 0b100110}, {7, 0b1011100}};
  for (const auto& [n, want] : reads) {
    const auto got = r.read_bits(n);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << n;
  }
  const auto end = r.read_bits(1);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "filter pipeline error: nbit packed stream ended early");
  hdf5::BitReader wide(in);
  const auto nine = wide.read_bits(9);
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().message(), "filter pipeline error: nbit attempted to read more than one byte of packed bits");
}

}  // namespace
