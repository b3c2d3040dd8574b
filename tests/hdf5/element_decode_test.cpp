/*
 * Feeds byte buffers and type descriptions to the scalar decoders, fixing the values they give in
 * both byte orders and the way they refuse a wrong type or too little data. The bulk decoders are
 * then compared with the scalar ones element by element, so the scalar tests are the ground the
 * bulk test stands on. The last test takes its input from a fixture file instead: an address from
 * the fixture script's facts leads to an object header, whose datatype and layout say which bytes
 * to read and how to decode them.
 */
#include "hdf5/format/element_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h5test.h"
#include "hdf5/file/file.h"
#include "hdf5/format/object_header.h"

namespace {

using hdf5::ByteOrder;
using hdf5::Datatype;
using K = hdf5::Hdf5Error::Kind;

// The byte order comes second here but last in FixedPoint, so that most callers can leave
// signedness at its default of true.
Datatype fixed_type(uint8_t size, ByteOrder order = ByteOrder::LittleEndian, bool is_signed = true) {
  return Datatype(Datatype::FixedPoint{size, is_signed, order});
}
Datatype floating_type(uint8_t size, ByteOrder order = ByteOrder::LittleEndian) {
  return Datatype(Datatype::FloatingPoint{size, order});
}

TEST(ElementDecode, ScalarValuesAndByteOrders) {
  const std::vector<uint8_t> fffe = {0xFF, 0xFE};
  // A signed read of an unsigned type: signedness is not compared.
  EXPECT_EQ(*hdf5::decode_i16(fffe, fixed_type(2, ByteOrder::BigEndian, false)), -2);
  EXPECT_EQ(*hdf5::decode_u16(fffe, fixed_type(2, ByteOrder::BigEndian)), 0xFFFEu);
  // Little-endian puts the first byte lowest: FF FE reads as 0xFEFF, where big-endian gives
  // 0xFFFE, or -2 when signed.
  EXPECT_EQ(*hdf5::decode_u16(fffe, fixed_type(2)), 0xFEFFu);
  // Only the last byte has its top bit set. It is the sign byte of a little-endian 64-bit read,
  // which is therefore negative, while the big-endian read starts with 1 and stays positive.
  const std::vector<uint8_t> b8 = {1, 2, 3, 4, 5, 6, 7, 0x88};
  EXPECT_EQ(*hdf5::decode_u8(b8, fixed_type(1, ByteOrder::BigEndian)), 1u);
  EXPECT_EQ(*hdf5::decode_i8(std::vector<uint8_t>{0x80}, fixed_type(1)), -128);
  EXPECT_EQ(*hdf5::decode_u32(b8, fixed_type(4)), 0x04030201u);
  EXPECT_EQ(*hdf5::decode_i32(b8, fixed_type(4, ByteOrder::BigEndian)), 0x01020304);
  EXPECT_EQ(*hdf5::decode_u64(b8, fixed_type(8)), 0x8807060504030201ull);
  EXPECT_EQ(*hdf5::decode_i64(b8, fixed_type(8, ByteOrder::BigEndian)), 0x0102030405060788ll);
  EXPECT_LT(*hdf5::decode_i64(b8, fixed_type(8)), 0);

  double d = 1.5;
  std::vector<uint8_t> le(8);
  std::memcpy(le.data(), &d, 8);
  le.push_back(0xAA);  // bytes after the element are ignored
  EXPECT_EQ(*hdf5::decode_f64(le, floating_type(8)), 1.5);
  // Starting one past rbegin() drops the 0xAA, leaving exactly the eight bytes of 1.5 in reverse.
  // The memcpy above gives host order, so these checks presume a little-endian host.
  std::vector<uint8_t> be(le.rbegin() + 1, le.rend());
  EXPECT_EQ(*hdf5::decode_f64(be, floating_type(8, ByteOrder::BigEndian)), 1.5);
  float f = -0.375f;
  std::vector<uint8_t> f4(4);
  std::memcpy(f4.data(), &f, 4);
  EXPECT_EQ(*hdf5::decode_f32(f4, floating_type(4)), -0.375f);
}

TEST(ElementDecode, ScalarMismatches) {
  const std::vector<uint8_t> three = {1, 2, 3};
  auto short_read = hdf5::decode_u32(three, fixed_type(4));
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "invalid data: expected 4 bytes, got 3");
  // Eight bytes are plenty for an f32, so this refusal comes from the type's size and not from the
  // data's length.
  auto f32 = hdf5::decode_f32(std::vector<uint8_t>(8), floating_type(8));
  ASSERT_FALSE(f32.ok());
  EXPECT_EQ(f32.error().kind(), K::TypeMismatch);
  EXPECT_EQ(f32.error().message(), "type mismatch: expected f32, got FloatingPoint(size=8)");
  EXPECT_EQ(hdf5::decode_i16(three, fixed_type(4)).error().message(), "type mismatch: expected i16, got FixedPoint(size=4)");
  // A wrong class prints the whole type description, whereas a wrong size within the right class
  // prints just the size.
  EXPECT_EQ(hdf5::decode_u8(three, floating_type(4)).error().message(),
            "type mismatch: expected u8, got FloatingPoint { size: 4, byte_order: LittleEndian }");
  // Three bytes are also too few for eight, yet the type mismatch is what gets reported: the type
  // is judged before the length.
  EXPECT_EQ(hdf5::decode_f64(three, fixed_type(8)).error().message(),
            "type mismatch: expected f64, got FixedPoint { size: 8, signed: true, byte_order: LittleEndian }");
  const Datatype s(Datatype::String{hdf5::StringSize::Fixed(4), hdf5::StringEncoding::Ascii, hdf5::StringPadding::NullPad});
  EXPECT_EQ(hdf5::decode_i32(std::vector<uint8_t>(4), s).error().kind(), K::TypeMismatch);
}

TEST(ElementDecode, BulkAgreesWithScalar) {
  std::vector<uint8_t> bytes(64);
  // 37 is odd, so the 64 values are all different modulo 256 (11, 48, 85, ...), and a wrong offset
  // or a missed byte swap changes the result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  for (ByteOrder order : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
    SCOPED_TRACE(order == ByteOrder::BigEndian ? "big" : "little");
    auto v8 = hdf5::bulk_decode_int8(bytes, fixed_type(1, order), 64);
    auto v16 = hdf5::bulk_decode_int16(bytes, fixed_type(2, order), 32);
    auto v32 = hdf5::bulk_decode_int32(bytes, fixed_type(4, order), 16);
    // Seven of the eight values that would fit: decoding must stop at the count, not at the end of
    // the input.
    auto v64 = hdf5::bulk_decode_int64(bytes, fixed_type(8, order), 7);
    auto f32 = hdf5::bulk_decode_f32(bytes, floating_type(4, order), 16);
    auto f64 = hdf5::bulk_decode_f64(bytes, floating_type(8, order), 8);
    ASSERT_TRUE(v8 && v16 && v32 && v64 && f32 && f64);
    ASSERT_EQ(v64->size(), 7u);
    std::span<const uint8_t> all(bytes);
    // The type is signed but the scalar reader is unsigned, so the bulk result has to hold plain
    // bit patterns: 0x9F must compare as 159, not -97.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ((*v8)[i], *hdf5::decode_u8(all.subspan(i), fixed_type(1, order)));
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*v16)[i], *hdf5::decode_u16(all.subspan(2 * i), fixed_type(2, order)));
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*v32)[i], *hdf5::decode_u32(all.subspan(4 * i), fixed_type(4, order)));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ((*v64)[i], *hdf5::decode_u64(all.subspan(8 * i), fixed_type(8, order)));
    for (size_t i = 0; i < 16; ++i) {
      const float want = *hdf5::decode_f32(all.subspan(4 * i), floating_type(4, order));
      // Bytes are compared because an arbitrary pattern may be a NaN, which is unequal to itself.
      EXPECT_EQ(std::memcmp(&(*f32)[i], &want, 4), 0);
    }
    for (size_t i = 0; i < 8; ++i) {
      const double want = *hdf5::decode_f64(all.subspan(8 * i), floating_type(8, order));
      EXPECT_EQ(std::memcmp(&(*f64)[i], &want, 8), 0);
    }
  }
  // Not applicable: wrong class or size, too few bytes, a count whose byte size overflows.
  EXPECT_FALSE(hdf5::bulk_decode_int16(bytes, fixed_type(4), 2));
  // 24 bytes hold three doubles; a fourth would need 32, so the whole request is refused rather
  // than cut short.
  EXPECT_FALSE(hdf5::bulk_decode_f64(std::span<const uint8_t>(bytes).first(24), floating_type(8, ByteOrder::BigEndian), 4));
  EXPECT_TRUE(hdf5::bulk_decode_f64(std::span<const uint8_t>(bytes).first(24), floating_type(8, ByteOrder::BigEndian), 3));
  EXPECT_FALSE(hdf5::bulk_decode_f32(bytes, fixed_type(4), 2));
  EXPECT_FALSE(hdf5::bulk_decode_int32(bytes, floating_type(4), 2));
  // 2^62 - 1 elements of 8 bytes come to 2^65 - 8 bytes, more than 64 bits can express.
  EXPECT_FALSE(hdf5::bulk_decode_int64(bytes, fixed_type(8), UINT64_MAX / 4));
  // A count of zero is a success with an empty result, distinct from the refusals above.
  auto none = hdf5::bulk_decode_int32(bytes, fixed_type(4), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Values h5py wrote in both byte orders decode to the numbers it wrote (0, 1, 2 in every dataset).
TEST(ElementDecode, LibraryCompactValues) {
  const char* script = "hdf5_header_fixtures.py";
  std::map<std::string, uint64_t> addr;
  for (const auto& f : h5test::facts(script)) {
    if (f[0] == "addr" && f[1] == "types.h5") addr[f[2]] = std::stoull(f[3]);
  }
  auto file = hdf5::Hdf5File::open(h5test::fixture(script, "types.h5"));
  ASSERT_TRUE(file.ok());
  for (const std::string name : {"/n_bei2", "/n_beu4", "/n_lei8", "/n_beu8", "/n_bef4", "/n_lef8", "/n_bef8"}) {
    SCOPED_TRACE(name);
    // at() throws for a name the facts did not list, where operator[] would quietly supply address
    // 0.
    auto h = (*file)->object_header(addr.at(name));
    ASSERT_TRUE(h.ok());
    const Datatype* t = (*h)->first<Datatype>();
    const auto* layout = (*h)->first<hdf5::DataLayout>();
    ASSERT_TRUE(t && layout);
    const auto* contig = layout->as<hdf5::DataLayout::Contiguous>();
    ASSERT_NE(contig, nullptr);
    auto data = (*file)->storage->read_at(contig->address, contig->size);
    ASSERT_TRUE(data.ok());
    const size_t w = t->element_size();
    for (size_t i = 0; i < 3; ++i) {
      auto bytes = data->as_slice().subspan(i * w, w);
      double v = 0;
      if (t->is<Datatype::FloatingPoint>()) {
        // Width and class pick the reader, and the stored type supplies the byte order. A missed
        // swap would show at once: a two-byte 1 would read as 256.
        v = w == 4 ? *hdf5::decode_f32(bytes, *t) : *hdf5::decode_f64(bytes, *t);
      } else {
        v = w == 2 ? *hdf5::decode_i16(bytes, *t) : w == 4 ? *hdf5::decode_u32(bytes, *t) : *hdf5::decode_i64(bytes, *t);
      }
      EXPECT_EQ(v, static_cast<double>(i));
    }
  }
}

}  // namespace
