// Grib2Field::unpack: the dispatcher's checks, every decoder's own rules and texts, and spatial
// differencing of orders 1 and 2 (which ecCodes cannot write) built here and checked against ecCodes'
// decode of the same message.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "grib/bitmap.h"
#include "grib/grib2/bit_reader.h"
#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"
#include "grib2_builder.h"
#include "grib2_support.h"

namespace {

using namespace grib2_test;
using grib::Grib2Field;

// A one-row grid of `points` columns. The number of grid points and the number of packed values
// are separate arguments because a bitmap, or a deliberate mismatch, makes them differ. Scaling,
// bitmap and group fields are left for the caller to set on the returned object.
Grib2Field field(uint32_t points, uint16_t templ, uint32_t values, uint8_t bits, Bytes data) {
  Grib2Field f;
  f.grid.template_number = 0;
  f.grid.number_of_points = points;
  f.grid.ni = points;
  f.grid.nj = 1;
  f.packing.template_number = templ;
  f.packing.number_of_values = values;
  f.packing.bits_per_value = bits;
  f.data = std::move(data);
  return f;
}

// Takes ints so that a bitmap reads as a row of 0s and 1s, one per grid point, with 1 meaning that
// a value is present.
std::vector<bool> flags(std::initializer_list<int> v) {
  std::vector<bool> out;
  for (int x : v) out.push_back(x != 0);
  return out;
}

// Complex packing (5.2) with NG groups given as (reference, width, length, packed values).
struct Group {
  // Written in the `ref_bits` bits given to complex_field, so it has to fit there; 15 is the
  // largest for 4 bits.
  uint64_t ref;
  // Bits per packed value, stored in a 4-bit field and so at most 15.
  unsigned width;
  // Stored in an 8-bit field and so at most 255. It counts the group's values even when the width
  // is 0 and no bits are stored for them.
  uint32_t length;
  // May stay empty for a group of width 0; otherwise it needs `length` entries, or the payload
  // will not match the declared lengths.
  std::vector<uint64_t> packed;
};
// Writes the references, the widths, the lengths and then the packed values, padding to a whole
// octet after the first three because the decoder starts each list on an octet boundary.
// `length_delta` changes just the declared length of the last group, so that the header can
// disagree with the payload.
Grib2Field complex_field(const std::vector<Group>& groups, uint8_t management, uint8_t ref_bits,
                         int64_t length_delta = 0) {
  BitWriter w;
  for (const Group& g : groups) w.put(g.ref, ref_bits);
  w.align();
  for (const Group& g : groups) w.put(g.width, 4);
  w.align();
  for (const Group& g : groups) w.put(g.length, 8);
  w.align();
  // Summed from the lengths rather than from the packed vectors, so that groups of width 0 count
  // too.
  uint32_t total = 0;
  for (const Group& g : groups) {
    for (uint64_t v : g.packed) w.put(v, g.width);
    total += g.length;
  }
  Grib2Field f = field(total, 2, total, ref_bits, w.bytes);
  auto& k = f.packing;
  k.group_splitting = 1;
  k.missing_value_management = management;
  k.number_of_groups = static_cast<uint32_t>(groups.size());
  k.group_width_bits = 4;
  k.group_length_bits = 8;
  k.group_length_increment = 1;
  // The decoder takes the last group's length from here and not from the list in the payload. With
  // one group of 3 and a delta of +1 it sees 4 values.
  k.last_group_length = static_cast<uint32_t>(groups.back().length + length_delta);
  return f;
}

// Folds success and failure into one string, so that a single comparison also catches a field that
// decodes although it should be refused.
std::string unpack_text(const Grib2Field& f) {
  auto r = f.unpack();
  return r.ok() ? std::string("ok") : r.error().debug();
}

// Rows compare the whole debug text, so a row passes when its own check fires and not when some
// other check refuses the field first. Most rows are therefore valid apart from one property.
TEST(Grib2Unpack, RefusalsCarryTheFailingCheck) {
  struct Row {
    const char* name;
    Grib2Field f;
    std::string debug;
  };
  std::vector<Row> rows;
  {
    // 12000 x 10000 is 120000000 points. A width of 0 lets the field claim them without any
    // payload, so the limit has to act on the declared size alone.
    Grib2Field f = field(120'000'000, 0, 1, 0, {});
    f.grid.ni = 12000;
    f.grid.nj = 10000;
    rows.push_back({"100M limit", f,
                    "Unpack(\"grid has 120000000 points which exceeds the 100M sanity limit (nx=12000, ny=10000, "
                    "is_reduced=false)\")"});
  }
  {
    Grib2Field f = field(0, 0, 1, 0, {});
    f.grid.reduced = true;
    rows.push_back({"reduced without pl", f, "Unpack(\"grid has 0 data points\")"});
  }
  // 3 values of 12 bits are 36 bits, which round up to 5 octets. The sixth octet is refused, so a
  // simple-packed payload has to match exactly and not merely be long enough.
  rows.push_back({"simple length", field(3, 0, 3, 12, Bytes(6, 0)),
                  "Unpack(\"simple-packed Section 7 has 6 bytes; Section 5 requires 5\")"});
  // 8 octets are just what one 64-bit value needs, so the length is right and the width is the
  // reason for the refusal.
  rows.push_back({"simple width 64", field(1, 0, 1, 64, Bytes(8, 0)),
                  "Unpack(\"simple packing bits_per_value 64 exceeds the signed 63-bit decoder limit\")"});
  rows.push_back({"ieee 128", field(1, 4, 1, 128, Bytes(16, 0)),
                  "Unpack(\"IEEE float packing: unsupported bits_per_value=128 (expected 32 or 64)\")"});
  // 16 octets hold two doubles where three are declared. A payload that is too long is accepted
  // instead, as the row "ieee32 cut to count" shows.
  rows.push_back({"ieee short", field(3, 4, 3, 64, Bytes(16, 0)),
                  "Unpack(\"IEEE-packed Section 7 has 16 bytes; Section 5 declares 3 values needing 24\")"});
  rows.push_back({"png", field(2, 41, 2, 8, Bytes(2, 0)),
                  "Unpack(\"PNG decoding not available (png_codec feature disabled)\")"});
  // This failure is the UnsupportedTemplate kind, unlike the Unpack errors of the other rows.
  rows.push_back({"template 5.1", field(2, 1, 2, 8, Bytes(2, 0)),
                  "UnsupportedTemplate { template: 1, detail: \"data representation template\" }"});
  rows.push_back({"jpeg detection", field(2, 40, 2, 8, Bytes{1, 2, 3}),
                  "Unpack(\"JPEG2000 format detection failed: Can't detect image format from bytes\")"});
  // The width is limited at both ends with different texts: 1 is called invalid, and 33 is over
  // the maximum of 32.
  rows.push_back({"ccsds width 1", field(2, 42, 2, 1, Bytes{1, 2, 3}), "Unpack(\"Invalid bits_per_sample: 1\")"});
  rows.push_back({"ccsds width 33", field(2, 42, 2, 33, Bytes{1, 2, 3}),
                  "Unpack(\"AEC: bits_per_sample 33 exceeds maximum of 32\")"});
  {
    // The length list says 3 but last_group_length says 4, so the declared lengths sum to 4
    // against 3 values in Section 5.
    Grib2Field f = complex_field({Group{1, 2, 3, {0, 1, 2}}}, 0, 4, +1);
    rows.push_back({"group lengths", f, "Unpack(\"complex group lengths declare 4 values, Section 5 declares 3\")"});
  }
  {
    // The packed values 0, 1, 2 do not include 3, the all-ones pattern of 2 bits, so the refusal
    // rests on the declared management number and not on finding a marker.
    Grib2Field f = complex_field({Group{1, 2, 3, {0, 1, 2}}}, 3, 4);
    rows.push_back({"reserved management", f,
                    "Unpack(\"complex packing missing-value management 3 is reserved in Code Table 5.5; refusing "
                    "rather than decoding as data the bit patterns it reserves as missing-value markers\")"});
  }
  {
    // A missing group of width 0 is marked by a reference with all bits set. With 0 reference bits
    // there is one possible reference, so a constant group and a missing one cannot be told apart.
    Grib2Field f = complex_field({Group{0, 0, 3, {}}}, 1, 0);
    rows.push_back({"zero-width marker group", f,
                    "Unpack(\"complex packing declares missing-value management 1 with bits_per_value 0 for a zero-width "
                    "group, which reserves the only representable group reference as the missing-value marker; refusing "
                    "rather than publishing a group that is either wholly missing or wholly marker\")"});
  }
  {
    Grib2Field f = complex_field({Group{1, 2, 3, {0, 1, 2}}}, 0, 4);
    // The first octet holds the reference and the second the width, each padded from 4 bits.
    // Cutting there makes the read of the 8-bit group length fail with nothing left.
    f.data.resize(2);
    rows.push_back({"complex truncated", f, "Unpack(\"truncated packed payload: requested 8 bits with 0 remaining\")"});
  }
  {
    // The initial value is read as 8 unsigned octets, here 2^64 - 1, which does not fit in i64.
    // The 12 octets end inside the minimum that follows, so the initial value has to be checked
    // before that is read.
    Grib2Field f = field(1, 3, 1, 4, Bytes(12, 0xFF));
    f.packing.number_of_groups = 1;
    f.packing.spatial_order = 1;
    f.packing.spatial_octets = 8;
    rows.push_back({"spatial initial", f, "Unpack(\"spatial-differencing initial value exceeded i64\")"});
  }
  {
    // The same shape, no values and a bitmap of zeros, decodes to missing points under template 0
    // in DecodedValues; under template 40 it is refused.
    Grib2Field f = field(4, 40, 0, 0, {});
    f.bitmap = flags({0, 0, 0, 0});
    rows.push_back({"empty jpeg", f,
                    "Unpack(\"Section 5 declares 0 data points without an exact all-missing bitmap and canonical empty "
                    "packing\")"});
  }
  {
    // The four octets are the single float 1.0 with no packed values after it, so one value is
    // decoded while the bitmap asks for 7.
    Grib2Field f = field(8, 50, 7, 8, Bytes{0x3F, 0x80, 0, 0});
    f.bitmap = flags({1, 1, 1, 1, 1, 1, 1, 0});
    rows.push_back({"bitmap wants more", f, "Unpack(\"bitmap requests more values than Section 7 decoded\")"});
  }
  {
    // The run decodes to 10 values while the bitmap has 7 bits set. Values left over are an error,
    // just as too few are.
    Grib2Field f = field(10, 200, 7, 8, Bytes{3, 10});
    f.bitmap = flags({1, 1, 1, 1, 1, 1, 1, 0, 0, 0});
    rows.push_back({"bitmap leaves values", f, "Unpack(\"bitmap consumed 7 values but Section 7 decoded 10\")"});
  }
  {
    // With number_of_points at 0 the grid size comes from ni x nj, here 5 x 2 = 10, and that is
    // what the 50 values are held against.
    Grib2Field f = field(0, 0, 50, 8, Bytes(50, 0));
    f.grid.ni = 5;
    f.grid.nj = 2;
    rows.push_back({"more values than points", f,
                    "Unpack(\"Section 5 declares 50 values but the grid has only 10 points\")"});
  }
  // One float and one 8-bit value make 2 values. With no bitmap to explain the gap, the decoded
  // count has to equal the 3 grid points.
  rows.push_back({"without bitmap count", field(3, 50, 3, 8, Bytes{0x3F, 0x80, 0, 0, 1}),
                  "Unpack(\"payload decoded 2 values without bitmap; grid declares 3\")"});
  for (const Row& r : rows) EXPECT_EQ(unpack_text(r.f), r.debug) << r.name;
}

// The word "template" appears twice because the detail text already ends in it and the message
// adds its own before the number.
TEST(Grib2Unpack, UnsupportedTemplateMessageNamesTheTemplateLast) {
  auto r = field(2, 7, 2, 8, Bytes(2, 0)).unpack();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Unsupported data representation template template: 7");
}

// Points that are missing are written as NaN in `want`. They are compared with isnan, since NaN is
// unequal to itself.
TEST(Grib2Unpack, DecodedValues) {
  const double nan = NAN;
  struct Row {
    const char* name;
    Grib2Field f;
    std::vector<double> want;
  };
  std::vector<Row> rows;
  {
    // With width 0 the reference value is the result as it stands: the decimal scale of 1 is set
    // but does not turn 273.5 into 27.35.
    Grib2Field f = field(4, 0, 4, 0, {});
    f.packing.reference_value = 273.5f;
    f.packing.decimal_scale = 1;
    rows.push_back({"constant field", f, {273.5, 273.5, 273.5, 273.5}});
  }
  {
    // The octet 0x2F holds the 4-bit values 2 and 15. Binary scaling comes first, then the
    // reference is added, then decimal scaling multiplies the sum, giving 0.5 and 3.1.
    Grib2Field f = field(2, 0, 2, 4, Bytes{0x2F});
    f.packing.reference_value = 1;
    f.packing.binary_scale = 1;
    f.packing.decimal_scale = 1;
    rows.push_back({"scaling order", f, {(2 * 2 + 1) * 0.1, (15 * 2 + 1) * 0.1}});
  }
  {
    // Two packed values fill three points: the points whose flag is 1 take the next value in
    // order, and the one in between becomes NaN.
    Grib2Field f = field(3, 0, 2, 8, Bytes{10, 20});
    f.bitmap = flags({1, 0, 1});
    rows.push_back({"through bitmap", f, {10, nan, 20}});
  }
  {
    // The bitmap has 8 flags for 5 points, as when it is padded to a whole octet. The result is as
    // long as the grid, not as the bitmap.
    Grib2Field f = field(5, 0, 0, 0, {});
    f.bitmap = flags({0, 0, 0, 0, 0, 0, 0, 0});
    rows.push_back({"all missing", f, {nan, nan, nan, nan, nan}});
  }
  {
    // Section 5 declares 2 values, so the third float, 99, must not appear in the result.
    Bytes d;
    put_f32(d, 1.25f);
    put_f32(d, -3.5f);
    put_f32(d, 99.0f);
    rows.push_back({"ieee32 cut to count", field(2, 4, 2, 32, d), {1.25, -3.5}});
  }
  // Reference 15 is all ones in 4 bits, so the group of width 0 is wholly missing. In the second
  // group the 3-bit value 7 is the marker, and the others become 2+0, 2+6 and 2+1.
  rows.push_back({"complex markers, management 1",
                  complex_field({Group{15, 0, 2, {}}, Group{2, 3, 4, {0, 7, 6, 1}}}, 1, 4),
                  {nan, nan, 2, nan, 8, 3}});
  // Management 2 also reserves the pattern one below all ones, so the packed 6 that gave 8 above
  // is now missing as well.
  rows.push_back({"complex markers, management 2",
                  complex_field({Group{15, 0, 2, {}}, Group{2, 3, 4, {0, 7, 6, 1}}}, 2, 4),
                  {nan, nan, 2, nan, nan, 3}});
  // The same payload without missing-value management: 15 and 7 are ordinary numbers, giving 15
  // twice and 2+7 = 9.
  rows.push_back({"complex without markers", complex_field({Group{15, 0, 2, {}}, Group{2, 3, 4, {0, 7, 6, 1}}}, 0, 4),
                  {15, 15, 2, 9, 8, 3}});
  {
    // Packed values scale as 3 x 2 + 0.5 = 6.5 and 4 x 2 + 0.5 = 8.5, while a packed 0 gives 0.5.
    Grib2Field f = field(5, 200, 5, 8, Bytes{3, 2, 4, 0});
    f.packing.reference_value = 0.5f;
    f.packing.binary_scale = 1;
    rows.push_back({"run length", f, {6.5, 6.5, 8.5, 0.5, 0.5}});
  }
  {
    // The scaled value goes through exp and then the preprocessing parameter is subtracted, so 1
    // becomes e - 2.
    Grib2Field f = field(2, 61, 2, 8, Bytes{1, 3});
    f.packing.preprocessing_parameter = 2.0f;
    rows.push_back({"logarithmic", f, {std::exp(1.0) - 2.0, std::exp(3.0) - 2.0}});
  }
  {
    // The leading float is taken unscaled, so 7 stays 7, while the octets 4 and 8 get the
    // reference value added and become 5 and 9.
    Bytes d;
    put_f32(d, 7.0f);
    d.insert(d.end(), {4, 8});
    Grib2Field f = field(3, 50, 3, 8, d);
    f.packing.reference_value = 1;
    rows.push_back({"spectral simple", f, {7, 5, 9}});
  }
  for (const Row& r : rows) {
    auto v = r.f.unpack();
    ASSERT_TRUE(v.ok()) << r.name << ": " << v.error().debug();
    ASSERT_EQ(v->size(), r.want.size()) << r.name;
    for (size_t i = 0; i < r.want.size(); ++i) {
      if (std::isnan(r.want[i])) {
        EXPECT_TRUE(std::isnan((*v)[i])) << r.name << " " << i;
      } else {
        EXPECT_DOUBLE_EQ((*v)[i], r.want[i]) << r.name << " " << i;
      }
    }
  }
}

// Simple packing over every width the decoder takes, value counts around its block length and odd ones,
// against a bit-by-bit reader and the scaling written out, bit for bit; one unpacker decodes them all in
// turn, so that a buffer left longer by an earlier field must not show through.
TEST(Grib2Unpack, SimplePackingAgreesWithABitByBitReaderAtEveryWidth) {
  // A fixed seed makes the payloads the same on every run, so a reported width, count and index
  // can be reproduced.
  std::mt19937_64 rng(31);
  grib::Grib2Unpacker unpacker;
  std::vector<double> got;
  for (unsigned width = 1; width <= 63; ++width) {
    for (uint32_t count : {1u, 7u, 8u, 1023u, 1025u, 2053u}) {
      // The size rounds up to whole octets. The spare bits at the end are random too, so a decoder
      // that let them leak into the last value would be caught.
      Bytes data((uint64_t{count} * width + 7) / 8);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      Grib2Field f = field(count, 0, count, static_cast<uint8_t>(width), data);
      f.packing.reference_value = -12.75f;
      // Ties the scales to the width so that they vary along with it: binary from -3 to 3, decimal
      // from 0 to 2. Width 8 gives -2 and 2.
      f.packing.binary_scale = static_cast<int16_t>(static_cast<int>(width % 7) - 3);
      f.packing.decimal_scale = static_cast<int16_t>(width % 3);
      const double b = std::ldexp(1.0, f.packing.binary_scale);
      const double d = std::pow(10.0, -static_cast<double>(f.packing.decimal_scale));
      grib::Grib2FieldView view;
      // The cast assigns just the header part that the two types share. The payload is attached
      // separately on the next line and belongs to `f`, which has to outlive the view.
      static_cast<grib::Grib2FieldHeader&>(view) = f;
      view.data = f.data;
      auto r = unpacker.unpack(view, got);
      ASSERT_TRUE(r.ok()) << width << " " << count << ": " << r.error().debug();
      ASSERT_EQ(got.size(), count);
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        // Walks from the most significant bit down. Value 1 at width 12 starts at bit 12, so it
        // takes the low half of octet 1 and then the whole of octet 2.
        for (uint64_t bit = uint64_t{i} * width, k = 0; k < width; ++k, ++bit) {
          v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
        }
        // The order of operations and the multiplication by 10^-D have to stay as they are.
        // Dividing by 10^D could round differently, and the comparison is of bits.
        const double want = (static_cast<double>(v) * b + static_cast<double>(f.packing.reference_value)) * d;
        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want))
            << "width " << width << " count " << count << " value " << i;
      }
    }
  }
}

// Complex packing without missing values: groups of every width from 0 to 40 and 63, lengths across
// the decoder's block length, references small and beyond 2^52, against each group's values worked out
// one by one, bit for bit.
TEST(Grib2Unpack, ComplexGroupsAgreeWithTheirValuesWorkedOutOneByOne) {
  std::mt19937_64 rng(37);
  for (unsigned ref_bits : {8u, 33u, 60u}) {
    // One writer per list lets a single loop produce all four, although they lie one after another
    // in the payload.
    BitWriter refs, widths, lengths, values;
    std::vector<double> want;
    const uint32_t groups = 60;
    uint32_t last_length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ref_and_packed;
    for (uint32_t g = 0; g < groups; ++g) {
      // Widths run from 0 to 40 and start again; the last group gets 63.
      const unsigned width = g == groups - 1 ? 63 : g % 41;
      // Groups 0, 7, 14 and so on get 1025 or more values, the others 1 to 40. The longest, 1081,
      // fits the 11-bit length field.
      last_length = g % 7 == 0 ? 1025 + g : 1 + static_cast<uint32_t>(rng() % 40);
      const uint64_t ref = rng() >> (64 - ref_bits);
      refs.put(ref, ref_bits);
      widths.put(width, 6);
      lengths.put(last_length, 11);
      for (uint32_t k = 0; k < last_length; ++k) {
        // Width 0 is handled apart because shifting a 64-bit number by 64 is undefined.
        const uint64_t packed = width == 0 ? 0 : rng() >> (64 - width);
        values.put(packed, width);
        ref_and_packed.emplace_back(ref, packed);
      }
    }
    // Joining the octet strings makes each list start on an octet boundary, as align() does in
    // complex_field.
    Bytes data = refs.bytes;
    for (const Bytes* b : {&widths.bytes, &lengths.bytes, &values.bytes}) data.insert(data.end(), b->begin(), b->end());
    const auto total = static_cast<uint32_t>(ref_and_packed.size());
    Grib2Field f = field(total, 2, total, static_cast<uint8_t>(ref_bits), data);
    auto& k = f.packing;
    k.reference_value = -7.25f;
    k.binary_scale = -1;
    k.decimal_scale = 2;
    k.group_splitting = 1;
    k.number_of_groups = groups;
    k.group_width_bits = 6;
    k.group_length_bits = 11;
    k.group_length_increment = 1;
    k.last_group_length = last_length;
    // The expected values use the decoder's own scaling, so this test is about reading and adding
    // the groups. The scaling formula itself is checked in the simple packing test.
    const grib::detail::Scaling s = grib::detail::scaling_of(k);
    auto v = f.unpack();
    ASSERT_TRUE(v.ok()) << ref_bits << ": " << v.error().debug();
    ASSERT_EQ(v->size(), total);
    for (uint32_t i = 0; i < total; ++i) {
      const auto [ref, packed] = ref_and_packed[i];
      // Reference and packed value are added as integers and converted once. Converting them
      // separately could round twice for numbers past 2^53. The sum stays below 2^60 + 2^63 and so
      // cannot wrap.
      const double want = s.apply(static_cast<double>(ref + packed));
      ASSERT_EQ(std::bit_cast<uint64_t>((*v)[i]), std::bit_cast<uint64_t>(want)) << "ref bits " << ref_bits << " value " << i;
    }
  }
}

// For order 2 the values 10, 12, 14, 17, 21 have first differences 2, 2, 3, 4 and second
// differences 0, 1, 1, so 10 and 12 are needed as starting values. For order 1, 5, 6, 8 has
// differences 1 and 2.
TEST(Grib2Unpack, SpatialDifferencingWorkedExamples) {
  struct Row {
    std::vector<int64_t> x;
    unsigned order;
  };
  for (const Row& r : {Row{{10, 12, 14, 17, 21}, 2}, Row{{5, 6, 8}, 1}}) {
    const Spatial s = encode_spatial(r.x, r.order, 2, 8);
    auto fields = grib::parse_grib2_fields(message({sec1(), sec3_latlon(static_cast<uint32_t>(r.x.size()), 1, 0, 0, 0, 1, 1, 1),
                                                    sec4(), s.section5, sec6(255), s.section7}));
    ASSERT_TRUE(fields.ok()) << fields.error().debug();
    auto v = (*fields)[0].unpack();
    ASSERT_TRUE(v.ok()) << v.error().debug();
    ASSERT_EQ(v->size(), r.x.size());
    for (size_t i = 0; i < r.x.size(); ++i) EXPECT_EQ((*v)[i], static_cast<double>(r.x[i])) << "order " << r.order;
  }
}

// Larger fields of both orders, several groups, negative minima and scaling, decoded by ecCodes too.
TEST(Grib2Unpack, SpatialDifferencingOrdersOneAndTwoMatchEccodes) {
  const uint32_t ni = 16, nj = 12;
  std::vector<int64_t> x(ni * nj);
  for (size_t k = 0; k < x.size(); ++k) {
    // The remainder term falls by 1 per point and jumps back by 12 after every 13, which breaks up
    // the smooth wave and gives differences of both signs.
    x[k] = 5000 + static_cast<int64_t>(400 * std::sin(k / 9.0) + 50 * std::cos(k * 1.7)) - static_cast<int64_t>(k % 13);
  }
  for (unsigned order : {1u, 2u}) {
    for (unsigned octets : {2u, 3u}) {
      const Spatial s = encode_spatial(x, order, octets, 10, 100.0f, -2, 1);
      const Bytes msg = message({sec1(), sec3_latlon(ni, nj, 60, 0, 49, 15, 1, 1), sec4(), s.section5, sec6(255), s.section7});
      // Order and octet count are part of the name, so the four cases do not overwrite each
      // other's files.
      const std::string path = std::string(TOVRA_BINARY_DIR) + "/grib2_spatial_o" + std::to_string(order) + "_" +
                               std::to_string(octets) + ".grib2";
      {
        // The inner scope closes the stream, so the message is fully on disk before grib_get_data
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
      }
      const std::string txt = path + ".txt";
      // Seventeen significant digits are enough to read a double back unchanged, so printing does
      // not add to the difference from ecCodes.
      const std::string cmd = "grib_get_data -m nan -F %.17g " + path + " > " + txt;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      const auto ecc = read_ecc_points(txt);
      auto fields = grib::parse_grib2_fields(msg);
      ASSERT_TRUE(fields.ok()) << fields.error().debug();
      auto v = (*fields)[0].unpack();
      ASSERT_TRUE(v.ok()) << v.error().debug();
      ASSERT_EQ(v->size(), ecc.size());
      for (size_t i = 0; i < ecc.size(); ++i) {
        ASSERT_NEAR((*v)[i], ecc[i].value, 1e-12 * std::fabs(ecc[i].value)) << "order " << order << " point " << i;
        // Also checked against the source integers, so an error shared with ecCodes would show.
        // The scales are those given to encode_spatial: 5000 becomes (1250 + 100) x 0.1 = 135.
        ASSERT_DOUBLE_EQ((*v)[i], (static_cast<double>(x[i]) * 0.25 + 100.0) * 0.1) << "order " << order;
      }
    }
  }
}

// Spatial differencing over groups longer than the unpacker's block and short ones, with differences
// from a few bits to beyond 32, against the integers it was built from, bit for bit.
TEST(Grib2Unpack, SpatialDifferencingUndoesLongAndWideGroupsExactly) {
  struct Row {
    unsigned order, octets;
    size_t group;
    int64_t step;  // the largest change from one value to the next
  };
  // Even 4880 steps of 2^40 from a start of 2^42 stay below 2^53, so turning the integers into
  // doubles loses nothing and a bitwise comparison is fair.
  const Row rows[] = {{1, 3, 1100, 300}, {2, 3, 1100, 40}, {1, 4, 37, 1 << 20}, {2, 4, 2049, 5},
                      {1, 7, 500, int64_t{1} << 40}, {2, 8, 1500, int64_t{1} << 34}};
  std::mt19937_64 rng(41);
  const uint32_t ni = 80, nj = 61;
  for (const Row& r : rows) {
    std::vector<int64_t> x(ni * nj);
    int64_t v = r.step * 4;
    for (auto& e : x) {
      // The remainder lies in 0 to 2 x step, so the change lies between -step and +step; with a
      // step of 5 it is -5 to 5.
      v += static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * r.step + 1)) - r.step;
      e = v;
    }
    const Spatial sp = encode_spatial(x, r.order, r.octets, r.group, 3.5f, -3, 1);
    const Bytes msg = message({sec1(), sec3_latlon(ni, nj, 60, 0, 49, 15, 1, 1), sec4(), sp.section5, sec6(255), sp.section7});
    auto fields = grib::parse_grib2_fields(msg);
    ASSERT_TRUE(fields.ok()) << fields.error().debug();
    auto got = (*fields)[0].unpack();
    ASSERT_TRUE(got.ok()) << "order " << r.order << " step " << r.step << ": " << got.error().debug();
    ASSERT_EQ(got->size(), x.size());
    const grib::detail::Scaling s = grib::detail::scaling_of((*fields)[0].packing);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>((*got)[i]), std::bit_cast<uint64_t>(s.apply(static_cast<double>(x[i]))))
          << "order " << r.order << " group " << r.group << " step " << r.step << " value " << i;
    }
  }
}

// A missing entry takes no part in the recurrence. The values come out as 5, 5+1 = 6, missing, and
// then 6+2 = 8, so the last difference applies to the last value present and not to the gap.
TEST(Grib2Unpack, SpatialDifferencingWithInlineMissingValues) {
  BitWriter w;
  w.put(5, 8);  // initial value
  w.put(0, 8);  // minimum +0
  w.align();
  w.put(0, 4);  // group reference
  w.align();
  w.put(3, 4);  // group width
  w.align();
  w.put(4, 8);  // group length
  w.align();
  for (uint64_t v : {0, 1, 7, 2}) w.put(v, 3);  // placeholder, +1, missing, +2
  Grib2Field f = field(4, 3, 4, 4, w.bytes);
  auto& k = f.packing;
  k.missing_value_management = 1;
  k.number_of_groups = 1;
  k.group_width_bits = 4;
  k.group_length_bits = 8;
  k.group_length_increment = 1;
  k.last_group_length = 4;
  k.spatial_order = 1;
  // Has to match the 8 bits used above for the initial value and again for the minimum.
  k.spatial_octets = 1;
  auto v = f.unpack();
  ASSERT_TRUE(v.ok()) << v.error().debug();
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)[0], 5);
  EXPECT_EQ((*v)[1], 6);
  EXPECT_TRUE(std::isnan((*v)[2]));
  EXPECT_EQ((*v)[3], 8);
}

// Order 1 with the initial value near the top of i64 and a positive difference: the recurrence overflows.
Grib2Field overflowing_spatial_field() {
  Grib2Field f = field(2, 3, 2, 4, {});
  BitWriter w;
  // This is 2^63 - 16, which still fits in i64, so the check on the initial value passes and the
  // failure comes from the recurrence when 32 is added.
  w.put(0x7FFFFFFFFFFFFFF0ull, 64);  // initial value
  // The minimum is stored as a sign bit followed by its magnitude, not in two's complement.
  w.put(0, 1);
  w.put(0x20, 63);                  // minimum +32
  w.align();
  w.put(0, 4);  // one group: reference 0
  w.align();
  // Width 0 makes the stored differences equal to the reference, so no packed bits follow the
  // length and the second value is the initial value + 0 + 32.
  w.put(0, 4);  // width 0
  w.align();
  w.put(2, 8);
  w.align();
  f.data = w.bytes;
  auto& k = f.packing;
  k.number_of_groups = 1;
  k.group_width_bits = 4;
  k.group_length_bits = 8;
  k.group_length_increment = 1;
  k.last_group_length = 2;
  k.spatial_order = 1;
  k.spatial_octets = 8;
  return f;
}

TEST(Grib2Unpack, SpatialRecurrenceOverflowIsReported) {
  Grib2Field f = overflowing_spatial_field();
  auto& k = f.packing;
  EXPECT_EQ(unpack_text(f), "Unpack(\"first-order spatial recurrence overflow\")");
  // The same header is turned into an order 2 field. The value count, last group length and grid
  // size all have to move to 3 together, or a count check would refuse the field first.
  k.spatial_order = 2;
  k.number_of_values = 3;
  k.last_group_length = 3;
  f.grid.number_of_points = 3;
  BitWriter w2;
  // Both starting values are 2^62. The third is twice the second minus the first: the result would
  // be 2^62, but the doubling reaches 2^63 and that is already reported as an overflow.
  w2.put(0x4000000000000000ull, 64);
  w2.put(0x4000000000000000ull, 64);
  w2.put(0, 1);
  w2.put(0, 63);
  w2.align();
  w2.put(0, 4);
  w2.align();
  w2.put(0, 4);
  w2.align();
  w2.put(3, 8);
  w2.align();
  f.data = w2.bytes;
  EXPECT_EQ(unpack_text(f), "Unpack(\"second-order spatial recurrence overflow\")");
}

// The octets are 10100101 00001111. Three bits give 101 = 5, and the next nine, 001010000, cross
// the octet boundary and give 0x50. Four bits are left, and the later message shows that the
// refused 65-bit read consumed none of them.
TEST(Grib2Unpack, BitReaderLimits) {
  const Bytes two{0xA5, 0x0F};
  grib::detail::GribBitReader r(two);
  EXPECT_EQ(*r.read_bits(0), 0u);
  EXPECT_EQ(*r.read_bits(3), 5u);
  EXPECT_EQ(*r.read_bits(9), 0x50u);
  auto too_many = r.read_bits(65);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "cannot read 65 bits into u64");
  auto past = r.read_bits(5);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "truncated packed payload: requested 5 bits with 4 remaining");
  // Aligning from bit 12 skips to the end of the second octet, which leaves nothing.
  r.align();
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace

namespace {

// Complex-packed groups whose width and length fields are as wide as the case says.
grib::Grib2Field one_wide_group(unsigned width_bits, uint64_t width_field, uint8_t width_reference,
                                unsigned length_bits, uint64_t length_field, uint32_t length_reference) {
  // Two groups: the case's, and an empty last one (its length is the last-group length, 0).
  BitWriter w;
  w.put(1, 8);  // the groups' references
  w.put(1, 8);
  w.align();
  // Both groups get the same width and length fields. The length in the second one has no effect,
  // because last_group_length replaces it.
  w.put(width_field, width_bits);
  w.put(width_field, width_bits);
  w.align();
  w.put(length_field, length_bits);
  w.put(length_field, length_bits);
  w.align();
  // In the case that succeeds, the first group reads two 8-bit values from here.
  w.put(0x5A, 8);  // a few octets of packed values: 2 values of up to 32 bits fit
  w.put(0xC3, 8);
  w.put(0x0F, 8);
  w.put(0xF0, 8);
  Grib2Field f = field(2, 2, 2, 8, w.bytes);
  auto& k = f.packing;
  k.group_splitting = 1;
  k.number_of_groups = 2;
  k.group_width_bits = static_cast<uint8_t>(width_bits);
  k.group_width_reference = width_reference;
  k.group_length_bits = static_cast<uint8_t>(length_bits);
  k.group_length_increment = 1;
  k.group_length_reference = length_reference;
  return f;
}

// Width and length are a field plus a reference, and the sum has to be judged before it is
// narrowed. 2^64 - 1 plus 3 is reported as 18446744073709551618, so it must not wrap to 2. For the
// length, 2^64 - 2 plus 4 would wrap to 2, exactly the declared count; the total is reported as
// 2^64 - 1 instead.
TEST(Grib2Unpack, GroupWidthsBeyondTheValueTypeAndWrappingLengthsAreRefused) {
  struct Case {
    const char* what;
    unsigned width_bits;
    uint64_t width_field;
    uint8_t width_reference;
    unsigned length_bits;
    uint64_t length_field;
    uint32_t length_reference;
    uint32_t last_length;
    std::string want;
  };
  // 2^32 + 2 is 4294967298, whose low 32 bits are just 2, a width the payload could satisfy.
  const uint64_t two32 = uint64_t{1} << 32;
  const std::vector<Case> cases = {
      // The first group has the wide width; its two values would read as 2-bit ones if it were narrowed.
      {"2^32 + 2 bits", 40, two32 + 2, 0, 8, 2, 0, 0,
       "Unpack(\"cannot read 4294967298 bits into u64\")"},
      {"2^32 + 2 bits from the reference", 40, two32, 2, 8, 2, 0, 0,
       "Unpack(\"cannot read 4294967298 bits into u64\")"},
      {"a 64-bit field plus its reference", 64, ~uint64_t{0}, 3, 8, 2, 0, 0,
       "Unpack(\"cannot read 18446744073709551618 bits into u64\")"},
      {"65 bits", 8, 65, 0, 8, 2, 0, 0, "Unpack(\"cannot read 65 bits into u64\")"},
      {"a length that wraps", 8, 8, 0, 64, ~uint64_t{0} - 1, 4, 0,
       "Unpack(\"complex group lengths declare 18446744073709551615 values, Section 5 declares 2\")"},
      {"in range", 8, 8, 0, 8, 2, 0, 0, "ok"},
  };
  for (const Case& c : cases) {
    Grib2Field f = one_wide_group(c.width_bits, c.width_field, c.width_reference, c.length_bits, c.length_field,
                                  c.length_reference);
    // It is 0 in these cases, so the first group alone has to account for the two declared values.
    f.packing.last_group_length = c.last_length;
    EXPECT_EQ(unpack_text(f), c.want) << c.what;
  }
}

}  // namespace

namespace {

// Collects what unpack_blocks hands over, checking that no block is empty.
class CollectSink final : public grib::ValueSink {
 public:
  // Copies the values out, so nothing refers to the unpacker's buffer after the call.
  void take(const double* values, size_t n) override {
    EXPECT_GT(n, 0u);
    got.insert(got.end(), values, values + n);
    ++blocks;
  }
  std::vector<double> got;
  // Counts calls, so that a field which was left alone can be shown to have had nothing delivered.
  size_t blocks = 0;
};

// Blocks, when the unpacker takes the field, carry exactly unpack's values bit for bit, and a failure is
// unpack's failure; a field it leaves alone has had nothing handed over. Returns whether it took the field.
bool blocks_agree_with_unpack(const Grib2Field& f, const std::string& name) {
  // Holds the octets that view.bitmap refers to, so it has to live as long as the view is used.
  std::vector<uint8_t> packed;
  grib::Grib2FieldView view;
  static_cast<grib::Grib2FieldHeader&>(view) = f;
  view.data = f.data;
  if (f.bitmap) {
    packed.assign((f.bitmap->size() + 7) / 8, 0);
    for (size_t i = 0; i < f.bitmap->size(); ++i) {
      // The first point is the top bit of the first octet: flags 1, 0, 1 become 0xA0.
      if ((*f.bitmap)[i]) packed[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
    }
    view.bitmap = grib::Grib2PackedBitmap{packed, f.bitmap->size(), grib::detail::count_present(packed, f.bitmap->size())};
  }
  grib::Grib2Unpacker unpacker;
  CollectSink sink;
  auto taken = unpacker.unpack_blocks(view, sink);
  auto want = f.unpack();
  // An error counts as having taken the field, since the block path decided the outcome itself.
  // Blocks delivered before the error are not compared.
  if (!taken.ok()) {
    EXPECT_FALSE(want.ok()) << name;
    if (!want.ok()) {
      EXPECT_EQ(taken.error().debug(), want.error().debug()) << name;
    }
    return true;
  }
  if (!*taken) {
    EXPECT_EQ(sink.blocks, 0u) << name;
    return false;
  }
  EXPECT_TRUE(want.ok()) << name;
  if (!want.ok()) return true;
  EXPECT_EQ(sink.got.size(), want->size()) << name;
  // Stops at the shorter length, so a size mismatch that was already reported does not lead to a
  // read past the end.
  for (size_t i = 0; i < std::min(sink.got.size(), want->size()); ++i) {
    if (std::bit_cast<uint64_t>(sink.got[i]) != std::bit_cast<uint64_t>((*want)[i])) {
      ADD_FAILURE() << name << ": value " << i << " is " << sink.got[i] << ", unpack gives " << (*want)[i];
      // One wrong value tends to be followed by many more, so the first is enough.
      break;
    }
  }
  return true;
}

}  // namespace

// `taken` fixes which fields go through the block path, so a field that silently falls back to the
// whole-field path fails the test even though its values would be right.
TEST(Grib2Unpack, BlocksGiveTheValuesAndFailuresOfUnpack) {
  std::mt19937_64 rng(43);
  struct Row {
    std::string name;
    Grib2Field f;
    bool taken;
  };
  std::vector<Row> rows;
  // Simple packing at widths of each unpacking path, over several blocks and a partial last one.
  for (unsigned width : {1u, 7u, 8u, 12u, 16u, 24u, 32u, 40u, 63u}) {
    const uint32_t count = 9000;
    Bytes data((uint64_t{count} * width + 7) / 8);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Grib2Field f = field(count, 0, count, static_cast<uint8_t>(width), data);
    f.packing.reference_value = -12.75f;
    f.packing.binary_scale = -2;
    f.packing.decimal_scale = 1;
    rows.push_back({"simple width " + std::to_string(width), f, true});
  }
  rows.push_back({"constant field", field(4, 0, 4, 0, {}), false});
  // The payload is 6 octets where 5 are required. The block path does not report this itself but
  // leaves the field, and so the refusal, to unpack.
  rows.push_back({"simple, payload too long", field(3, 0, 3, 12, Bytes(6, 0)), false});
  rows.push_back({"more points than values", field(4, 0, 3, 8, Bytes(3, 1)), false});
  {
    Grib2Field f = field(3, 0, 2, 8, Bytes{1, 2});
    f.bitmap = flags({1, 0, 1});
    rows.push_back({"simple with a bitmap", f, false});
  }
  rows.push_back({"JPEG 2000", field(4, 40, 4, 8, Bytes{0xFF, 0x4F, 0xFF, 0x51}), false});
  // Complex packing: a constant group longer than a block, wide and narrow groups, missing values.
  for (uint8_t management : {0, 1, 2}) {
    // Groups of width 0 carry zeros that add no bits to the payload; groups with a width are
    // filled with random values below.
    std::vector<Group> groups = {{5, 0, 200, std::vector<uint64_t>(200, 0)}, {3, 4, 150, {}}, {9, 0, 255, {}},
                                 {0, 11, 255, {}}, {15, 3, 90, {}}};
    groups[2].packed.assign(255, 0);
    for (Group& g : groups) {
      // A width of 0 would shift by 64, which is undefined.
      if (g.width == 0) continue;
      for (uint32_t k = 0; k < g.length; ++k) g.packed.push_back(rng() >> (64 - g.width));
    }
    Grib2Field f = complex_field(groups, management, 4);
    rows.push_back({"complex, management " + std::to_string(management), f, true});
  }
  // Marked as taken although it fails, because the block path itself reports the wrong lengths.
  rows.push_back({"complex, lengths one over", complex_field({{1, 2, 3, {0, 1, 2}}}, 0, 4, 1), true});
  // Spatial differencing of both orders, and a recurrence that overflows.
  for (unsigned order : {1u, 2u}) {
    const uint32_t ni = 80, nj = 61;
    std::vector<int64_t> x(ni * nj);
    int64_t v = 1000;
    // A random walk with changes from -30 to 30; `v` carries the running value from one element to
    // the next.
    for (auto& e : x) e = v += static_cast<int64_t>(rng() % 61) - 30;
    const Spatial sp = encode_spatial(x, order, 3, 700, 3.5f, -3, 1);
    const Bytes msg =
        message({sec1(), sec3_latlon(ni, nj, 60, 0, 49, 15, 1, 1), sec4(), sp.section5, sec6(255), sp.section7});
    auto fields = grib::parse_grib2_fields(msg);
    ASSERT_TRUE(fields.ok()) << fields.error().debug();
    rows.push_back({"spatial order " + std::to_string(order), (*fields)[0], true});
  }
  rows.push_back({"spatial recurrence overflow", overflowing_spatial_field(), true});
  for (const Row& r : rows) EXPECT_EQ(blocks_agree_with_unpack(r.f, r.name), r.taken) << r.name;
}
