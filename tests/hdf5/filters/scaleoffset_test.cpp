// Scale-offset decoding on hand-built headers and packed streams: integer and decimal floating-point
// restoration, fill codes, byte order, and every check of the client data and the payload.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/filters/scaleoffset.h"

namespace {

using Buffer = common::ByteBuffer;  // what the filters take and give
using Values = std::vector<uint32_t>;
using hdf5::Hdf5Error;

// The client data by name. The defaults describe one signed little-endian 4-byte integer without a
// fill value, which the filter accepts, so a test sets only the fields it is about. Tests often
// change one object step by step, and earlier settings then stay in force.
struct Params {
  uint32_t scale_type = 2;
  int32_t scale_factor = 0;
  uint32_t count = 1;
  uint32_t type_class = 0;
  uint32_t size = 4;
  uint32_t sign = 1;
  uint32_t order = 0;
  bool fill_defined = false;
  uint64_t fill = 0;  // its bytes, least significant first

  // Lays the fields out in the order the filter reads them. The length must be exactly 20: the
  // first eight values are the parameters, values 8 and 9 carry the fill's low and high halves,
  // and the rest stay zero. The cast keeps a negative scale factor as its two's complement bits.
  Values client_data() const {
    Values v = {scale_type, static_cast<uint32_t>(scale_factor), count, type_class, size, sign, order,
                fill_defined ? 1u : 0u};
    v.resize(20, 0);
    v[8] = static_cast<uint32_t>(fill);
    v[9] = static_cast<uint32_t>(fill >> 32);
    return v;
  }
};

// The 21-byte header (minbits, width of the minimum, the minimum in 16 bytes) and the payload.
Buffer scaleoffset_chunk(uint32_t minbits, uint64_t minimum, const Buffer& payload, uint8_t min_width = 8) {
  // Zero-filled, so the upper 8 of the minimum's 16 bytes are 0 unless a test sets them. The
  // offsets are 0 for minbits, 4 for the width and 5 for the minimum, and the payload starts at
  // 21. memcpy copies in the host's byte order, which gives the header its little-endian numbers
  // on a little-endian host.
  Buffer b(21, 0);
  std::memcpy(b.data(), &minbits, 4);
  b[4] = min_width;
  std::memcpy(b.data() + 5, &minimum, 8);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The default bound of 1 MiB is far above what these small chunks decode to, so it never decides a
// result here.
hdf5::FilterOutput decode(const Buffer& in, const Params& p, uint64_t chunk_bytes = 1 << 20) {
  return hdf5::scaleoffset_filter(in, p.client_data(), chunk_bytes);
}

// Reinterprets the decoded bytes as values in the host's byte order. A failed decode records its
// message and returns an empty vector, so the error is never dereferenced and the caller's
// comparison fails too. memcpy avoids any demand on the buffer's alignment.
template <typename T>
std::vector<T> as(const hdf5::FilterOutput& out) {
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {};
  std::vector<T> v(out->size() / sizeof(T));
  std::memcpy(v.data(), out->data(), v.size() * sizeof(T));
  return v;
}

TEST(ScaleOffset, IntegersGetTheirMinimumBack) {
  Params p;
  p.size = 2;
  p.count = 2;
  // 011 111 with minimum 100 and fill 0xFFFF: 103, then the fill code.
  p.fill_defined = true;
  p.fill = 0xFFFF;
  EXPECT_EQ(as<uint16_t>(decode(scaleoffset_chunk(3, 100, {0b01111100}), p)), (std::vector<uint16_t>{103, 0xFFFF}));
  // Without a fill value the all-ones code is an ordinary value: 7 + 100.
  p.fill_defined = false;
  EXPECT_EQ(as<uint16_t>(decode(scaleoffset_chunk(3, 100, {0b01111100}), p)), (std::vector<uint16_t>{103, 107}));
  // A negative minimum is carried in the low bits; the sum wraps at the element width.
  p.size = 4;
  p.count = 3;
  const uint64_t minus_5 = static_cast<uint64_t>(int64_t{-5});
  // Four bits each: 0x01 and 0xF0 hold the codes 0, 1 and 15, then padding. Adding -5 gives -5, -4
  // and 10. No fill is defined here, so 15 is a plain value.
  EXPECT_EQ(as<int32_t>(decode(scaleoffset_chunk(4, minus_5, {0x01, 0xF0}), p)), (std::vector<int32_t>{-5, -4, 10}));
  p.size = 8;
  p.count = 2;
  // The leading bit pairs 11 and 01 are 3 and 1, so the values are 3 - 5 = -2 and 1 - 5 = -4.
  EXPECT_EQ(as<int64_t>(decode(scaleoffset_chunk(2, minus_5, {0b11010000}), p)), (std::vector<int64_t>{-2, -4}));
  p.size = 1;
  p.sign = 0;
  p.count = 4;
  // The codes 0, 1, 2 and 3 are added to 254. The last two sums, 256 and 257, don't fit in a byte
  // and wrap to 0 and 1.
  EXPECT_EQ(as<uint8_t>(decode(scaleoffset_chunk(2, 254, {0b00011011}), p)), (std::vector<uint8_t>{254, 255, 0, 1}));
}

TEST(ScaleOffset, NoBitsMeansEveryElementIsTheMinimumOrTheFill) {
  Params p;
  p.count = 3;
  // With minbits 0 there are no codes to read, so an empty payload is valid and the count alone
  // sets the length.
  EXPECT_EQ(as<int32_t>(decode(scaleoffset_chunk(0, 7, {}), p)), (std::vector<int32_t>{7, 7, 7}));
  p.fill_defined = true;
  p.fill = 0xDEADBEEF;
  // Once a fill value is defined it wins, and the minimum of 7 in the header has no effect.
  EXPECT_EQ(as<uint32_t>(decode(scaleoffset_chunk(0, 7, {}), p)), (std::vector<uint32_t>{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF}));
}

TEST(ScaleOffset, FloatsAreScaledByAPowerOfTen) {
  Params p;
  // Scale type 0 with class 1 selects decimal scaling of floats, where scale_factor is the power
  // of ten.
  p.scale_type = 0;
  p.type_class = 1;
  p.scale_factor = 2;
  p.count = 2;
  // 250 / 10^2 + 1.5 = 4.0; 0 gives the minimum itself.
  const uint64_t min_f = std::bit_cast<uint32_t>(1.5f);
  EXPECT_EQ(as<float>(decode(scaleoffset_chunk(8, min_f, {250, 0}), p)), (std::vector<float>{4.0f, 1.5f}));
  // Doubles; a negative exponent divides by the reciprocal of 10^|D|.
  p.size = 8;
  p.scale_factor = -1;
  const uint64_t min_d = std::bit_cast<uint64_t>(-2.25);
  // The comparison is exact, so the expected values are written with the same operations in the
  // same order. Multiplying by 10 instead could round differently in the last bit.
  EXPECT_EQ(as<double>(decode(scaleoffset_chunk(8, min_d, {3, 200}), p)),
            (std::vector<double>{3.0 / (1.0 / 10.0) - 2.25, 200.0 / (1.0 / 10.0) - 2.25}));
  // Fill codes become the fill value's bits.
  p.size = 4;
  p.scale_factor = 1;
  p.fill_defined = true;
  p.fill = std::bit_cast<uint32_t>(-999.0f);
  // The codes are 5 and 15. The first gives 5 / 10 + 1.5 = 2.0, and 15 is all ones in 4 bits, so
  // it stands for the fill.
  EXPECT_EQ(as<float>(decode(scaleoffset_chunk(4, min_f, {0x5F}), p)), (std::vector<float>{2.0f, -999.0f}));
  p.size = 8;
  p.fill = std::bit_cast<uint64_t>(1e20);
  // The fill code comes first this time, then code 1 with the scale factor still 1: 1 / 10 + 0.5.
  EXPECT_EQ(as<double>(decode(scaleoffset_chunk(4, std::bit_cast<uint64_t>(0.5), {0xF1}), p)), (std::vector<double>{1e20, 1.0 / 10.0 + 0.5}));
}

TEST(ScaleOffset, BigEndianElementsComeBackInTheirOwnOrder) {
  Params p;
  p.order = 1;
  p.count = 2;
  // 0x01020300 + 4 is 0x01020304, written big-endian as the bytes 01 02 03 04. A little-endian
  // host reads those back as 0x04030201, which is why the expected numbers look reversed.
  EXPECT_EQ(as<uint32_t>(decode(scaleoffset_chunk(8, 0x01020300, {0x04, 0x05}), p)),
            (std::vector<uint32_t>{0x04030201, 0x05030201}));
  // Full-width chunks are stored as they were and only swapped.
  p.size = 2;
  // 16 bits fill the 2-byte element, so no minimum is added. The pair 12 34 is swapped to 34 12,
  // which a little-endian host reads as 0x1234.
  EXPECT_EQ(as<uint16_t>(decode(scaleoffset_chunk(16, 0, {0x12, 0x34, 0x56, 0x78}), p)), (std::vector<uint16_t>{0x1234, 0x5678}));
}

TEST(ScaleOffset, FullBitsAskedForReturnsTheInput) {
  Params p;
  // 32 is the full width of the default 4-byte integer. The input comes back even though its 3
  // bytes couldn't hold a header, so this case must be settled before the header is read.
  p.scale_factor = 32;
  const Buffer in = {1, 2, 3};
  const auto out = decode(in, p);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in);
}

TEST(ScaleOffset, MinimumUsesAtMostEightBytes) {
  Params p;
  p.size = 8;
  Buffer in = scaleoffset_chunk(4, 40, {0x30}, 16);
  // The minimum starts at offset 5, so its ninth byte is at 13. If it counted, the result would
  // not be 40 + 3 = 43.
  in[13] = 0xEE;  // ninth byte of the minimum field: not part of the value
  EXPECT_EQ(as<uint64_t>(decode(in, p)), (std::vector<uint64_t>{43}));
  // A width of 1 takes only the lowest byte of 0x1234, so the minimum is 0x34.
  EXPECT_EQ(as<uint64_t>(decode(scaleoffset_chunk(4, 0x1234, {0x30}, 1), p)), (std::vector<uint64_t>{0x34 + 3}));
}

TEST(ScaleOffset, MalformedInputsFail) {
  struct Case {
    std::string what;
    Values client_data;
    Buffer input;
    Hdf5Error::Kind kind;
    std::string message;
  };
  // Starts from the accepted defaults and applies one case's change, so the fault named by the
  // case is what makes the filter fail.
  auto with = [](auto change) {
    Params p;
    change(p);
    return p.client_data();
  };
  const auto pipeline_error = Hdf5Error::Kind::FilterPipelineError;
  Values nineteen = Params().client_data();
  nineteen.pop_back();
  Values twenty_one = Params().client_data();
  twenty_one.push_back(0);
  const Buffer ok_chunk = scaleoffset_chunk(4, 0, {0x12, 0x34});
  // The sizes sit close to their limits. Two full-width 4-byte values need 8 bytes and get 5. Five
  // 4-bit codes need 20 bits and get 16. Client values 8 to 19 hold 12 * 4 = 48 fill bytes, so a
  // 49-byte fill is one too long.
  const std::vector<Case> cases = {
      {"19 values", nineteen, ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset client data length does not match the required parameter count"},
      {"21 values", twenty_one, ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset client data length does not match the required parameter count"},
      {"exponent scaling", with([](Params& p) { p.type_class = 1; p.scale_type = 1; }), ok_chunk,
       Hdf5Error::Kind::UnsupportedFilter, "unsupported filter: scaleoffset float E-scale"},
      {"integer with decimal scaling", with([](Params& p) { p.scale_type = 0; }), ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset integer filter has an invalid scale type"},
      {"float with integer scaling", with([](Params& p) { p.type_class = 1; }), ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset float filter has an invalid scale type"},
      {"class 2", with([](Params& p) { p.type_class = 2; }), ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset datatype class is not supported"},
      {"20-byte input", Params().client_data(), Buffer(20, 0), pipeline_error,
       "filter pipeline error: scaleoffset payload is shorter than the filter header"},
      {"33 bits of 4 bytes", Params().client_data(), scaleoffset_chunk(33, 0, {0, 0, 0, 0, 0}), pipeline_error,
       "filter pipeline error: scaleoffset header encodes more bits than the datatype can hold"},
      {"full width cut short", with([](Params& p) { p.count = 2; }), scaleoffset_chunk(32, 0, {1, 2, 3, 4, 5}), pipeline_error,
       "filter pipeline error: scaleoffset payload is shorter than the expected output"},
      {"packed stream cut short", with([](Params& p) { p.count = 5; }), scaleoffset_chunk(4, 0, {1, 2}), pipeline_error,
       "filter pipeline error: scaleoffset packed stream ended early"},
      {"3-byte integers", with([](Params& p) { p.size = 3; }), ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset integer decode only supports 1-, 2-, 4-, and 8-byte values"},
      {"sign code 2", with([](Params& p) { p.sign = 2; }), ok_chunk, pipeline_error,
       "filter pipeline error: scaleoffset integer sign code is not supported"},
      {"2-byte floats", with([](Params& p) { p.type_class = 1; p.scale_type = 0; p.size = 2; }), ok_chunk,
       pipeline_error, "filter pipeline error: scaleoffset floating-point decode only supports 4-byte and 8-byte values"},
      {"fill of 49 bytes", with([](Params& p) { p.size = 49; p.fill_defined = true; }), scaleoffset_chunk(0, 0, {}),
       pipeline_error, "filter pipeline error: scaleoffset fill value is truncated"},
      {"count beyond the chunk", with([](Params& p) { p.count = 0xFFFFFFFF; }), scaleoffset_chunk(0, 0, {}), pipeline_error,
       "filter pipeline error: scaleoffset output size exceeds the chunk size"},
  };
  for (const auto& c : cases) {
    // Called directly, with a bound of 4096 bytes. Only the last case asks for more than that, so
    // in the others the expected error can't be masked by the size check.
    const auto out = hdf5::scaleoffset_filter(c.input, c.client_data, 4096);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().kind(), c.kind) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
}

TEST(ScaleOffsetUnpack, WideElementsTakeTheOddBitsInTheirTopByte) {
  // 16-byte elements with 12 bits each: byte 1 gets 4 bits, byte 0 the next 8, bytes 2..15 stay zero.
  Buffer out(32, 0);
  // Twelve bits are one whole byte and 4 odd bits. Element 0 takes A then BC, and element 1 takes
  // D then EF, so the second element starts in the middle of a stream byte.
  ASSERT_TRUE(hdf5::scaleoffset_unpack(out, 16, 2, Buffer{0xAB, 0xCD, 0xEF}, 12).ok());
  Buffer expected(32, 0);
  expected[0] = 0xBC;
  expected[1] = 0x0A;
  expected[16] = 0xEF;
  expected[17] = 0x0D;
  EXPECT_EQ(out, expected);
  // 64 bits into an 8-byte element, across byte boundaries of the stream.
  Buffer one(8, 0);
  const Buffer stream = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // The stream is most significant first and the element least significant first, so the bytes
  // come out in reverse.
  ASSERT_TRUE(hdf5::scaleoffset_unpack(one, 8, 1, stream, 64).ok());
  EXPECT_EQ(one, (Buffer{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  Buffer none(16, 0);
  // With no elements nothing is read, so the empty stream is no error.
  EXPECT_TRUE(hdf5::scaleoffset_unpack(none, 16, 0, Buffer{}, 12).ok());
  // Two elements of 12 bits need 24 bits and only 16 are there, so the stream runs out inside the
  // second one.
  const auto short_stream = hdf5::scaleoffset_unpack(out, 16, 2, Buffer{0xAB, 0xCD}, 12);
  ASSERT_FALSE(short_stream.ok());
  EXPECT_EQ(short_stream.error().message(), "filter pipeline error: scaleoffset packed stream ended early");
}

TEST(SwapBytesInPlace, ReversesWholeElementsOnly) {
  for (size_t size : {1u, 2u, 3u, 4u, 8u, 16u}) {
    // Three elements and one byte more. From size 2 up, that byte is an incomplete element and
    // must keep its place. At size 1 nothing may change at all.
    Buffer b(size * 3 + 1);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    Buffer expected = b;
    if (size >= 2) {
      for (size_t e = 0; e < 3; ++e) std::reverse(expected.begin() + e * size, expected.begin() + (e + 1) * size);
    }
    hdf5::swap_bytes_in_place(b, size);
    EXPECT_EQ(b, expected) << size;
  }
}

TEST(ScaleOffsetFillValue, FourBytesFromEachValueLeastSignificantFirst) {
  Values cd(20, 0);
  cd[8] = 0x44332211;
  cd[9] = 0x88776655;
  cd[10] = 0x000000AA;
  // Nine bytes take all of values 8 and 9 and only the low byte of value 10.
  const auto fill = hdf5::scaleoffset_fill_value(cd, 9);
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(*fill, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA}));
  // 48 bytes use up the twelve values from 8 to 19, so 48 is the longest fill that can be given
  // and 49 must fail.
  EXPECT_TRUE(hdf5::scaleoffset_fill_value(cd, 48).ok());
  EXPECT_FALSE(hdf5::scaleoffset_fill_value(cd, 49).ok());
}

}  // namespace
