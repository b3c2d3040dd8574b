/*
 * Checks how grids of doubles become the bytes of a published body, and how the layout describing
 * those bytes is written as JSON. Small grids are packed with entries taken from the real field
 * tables, then compared with expected bytes or decoded back to integers. The same packing is run
 * in one call and piece by piece through a packer that carries its offset from call to call, and
 * both must agree. Rounding, clipping, missing values, row order and block alignment are each
 * pinned by worked numbers.
 */
#include "apps/velmora/packer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/velmora/json_writer.h"
#include "apps/velmora/vizar_file.h"

namespace velmora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A true flip means that the tape's rows run opposite to the packed order, so packing has to
// reverse them. Other grid members keep their defaults.
TapeGrid grid_of(uint64_t rows, uint64_t cols, bool flip = false) {
  TapeGrid g;
  g.rows = rows;
  g.cols = cols;
  g.flip = flip;
  return g;
}

// The frame table is searched first, so a name present in both tables gives the frame entry. An
// unknown name records a failure but does not stop the test, which goes on with an empty entry.
FieldSpec table_entry(std::string_view name) {
  for (const auto& f : kFrameFields) {
    if (f.name == name) return f;
  }
  for (const auto& f : kStaticFields) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << name;
  return {};
}

// The int16 elements of a block, decoded by adding the row differences modulo 65536.
std::vector<int32_t> decode_rowdiff(const std::vector<uint8_t>& body, uint64_t offset, uint64_t rows, uint64_t cols) {
  std::vector<int32_t> out;
  for (uint64_t r = 0; r < rows; ++r) {
    // Each row starts again from 0, so a row can be decoded without the one before it.
    int32_t acc = 0;
    for (uint64_t c = 0; c < cols; ++c) {
      const size_t at = offset + 2 * (r * cols + c);
      // The low byte comes first: 0x00 0x80 is -32768 and 0xFF 0xFF is -1.
      const auto d = static_cast<int16_t>(body[at] | (body[at + 1] << 8));
      // The sum is reduced to 16 bits before it is read as signed: -32768 plus -1 is -32769, which
      // wraps to 32767.
      acc = static_cast<int16_t>(static_cast<uint16_t>(acc + d));
      out.push_back(acc);
    }
  }
  return out;
}

TEST(Packer, FlippedRowsPackLikeReversedRows) {
  const std::vector<double> tape = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // 3 rows, north first
  const std::vector<double> reversed = {5.0, 6.0, 3.0, 4.0, 1.0, 2.0};
  const auto a = pack_vizar_body(grid_of(3, 2, true), {{table_entry("hgt"), &tape}});
  const auto b = pack_vizar_body(grid_of(3, 2, false), {{table_entry("hgt"), &reversed}});
  EXPECT_EQ(a.body, b.body);
  // Equality of the two bodies would not show which order they share; decoding does, with the
  // tape's last row, 5 6, coming first.
  EXPECT_EQ(decode_rowdiff(a.body, 0, 3, 2), (std::vector<int32_t>{5, 6, 3, 4, 1, 2}));
}

TEST(Packer, RowDifferencesStartFromZeroAndWrap) {
  const std::vector<double> v = {-32768.0, 32767.0, 5.0, 7.0};
  const auto p = pack_vizar_body(grid_of(2, 2), {{table_entry("hgt"), &v}});
  // Stored differences: row 0 holds -32768 then -1 (65535 modulo 65536); row 1 starts again from 0.
  const std::vector<uint8_t> expected = {0x00, 0x80, 0xFF, 0xFF, 0x05, 0x00, 0x02, 0x00};
  EXPECT_EQ(p.body, expected);
  EXPECT_EQ(decode_rowdiff(p.body, 0, 2, 2), (std::vector<int32_t>{-32768, 32767, 5, 7}));
}

struct QuantCase {
  const char* field;
  double value;
  int32_t stored;
};

// Int16 fields store (value - add) / scale, rounded with ties to even and clipped to the type's
// range. For mslp, 1012.52 gives 12.52 / 0.1 = 125.2, stored as 125, and NaN is stored as a value
// of 0 would be: -1000 / 0.1 = -10000. Byte fields clip to 0..255 and store NaN as 0. Cloud is not
// linear: 0.5 gives 128, where a linear share of its maximum 2.0 would give 64.
TEST(Packer, QuantisationTable) {
  const std::vector<QuantCase> cases = {
      {"mslp", kNaN, -10000},      {"mslp", 1012.52, 125},     {"precip", 1000.0, 32767},
      {"t2", -kInf, -32768},       {"u10", 0.3, 1},  // 0.3/0.2 is 1.4999999999999998 in doubles
      {"u10", 0.1, 0},  // exactly 0.5: ties to even
      {"u10", -0.3, -1},          {"hgt", 2.5, 2},  {"hgt", -2.5, -2},  {"hgt", 3.5, 4},           {"cloud", 5.0, 255},        {"cloud", 0.5, 128},
      {"cloud", -1.0, 0},          {"cloud", kNaN, 0},         {"land", 2.6, 3},
      {"land", -1.0, 0},           {"land", 2.5, 2},           {"land", 3.5, 4},
      {"land", kNaN, 0},           {"land", 400.0, 255},       {"hgt", 8848.4, 8848},
  };
  for (const auto& c : cases) {
    const std::vector<double> v = {c.value};
    const FieldSpec entry = table_entry(c.field);
    const auto p = pack_vizar_body(grid_of(1, 1), {{entry, &v}});
    // With a single cell the stored difference is taken from 0, so it equals the quantised value
    // itself.
    if (entry.enc == "rowdiff") {
      ASSERT_EQ(p.body.size(), 2u);
      EXPECT_EQ(decode_rowdiff(p.body, 0, 1, 1)[0], c.stored) << c.field << " " << c.value;
    } else {
      ASSERT_EQ(p.body.size(), 1u);
      EXPECT_EQ(p.body[0], c.stored) << c.field << " " << c.value;
    }
  }
}

// Padding goes in front of the next block and not after the last one. Nine land bytes end at 9, so
// the second block starts at 16 and the body ends at 16 + 9 = 25.
TEST(Packer, BlocksStartOnMultiplesOfEight) {
  const std::vector<double> nine(9, 1.0);
  const auto two_bytes = pack_vizar_body(grid_of(3, 3), {{table_entry("land"), &nine}, {table_entry("land"), &nine}});
  ASSERT_EQ(two_bytes.body.size(), 25u);
  EXPECT_EQ(two_bytes.layouts[1].offset, 16u);
  for (size_t i = 9; i < 16; ++i) EXPECT_EQ(two_bytes.body[i], 0) << i;

  const std::vector<double> fifteen(15, 1.0);
  // Fifteen int16 values take 30 bytes, so the byte block after them moves up to 32.
  const auto mixed = pack_vizar_body(grid_of(3, 5), {{table_entry("u10"), &fifteen}, {table_entry("cloud"), &fifteen}});
  EXPECT_EQ(mixed.layouts[0].offset, 0u);
  EXPECT_EQ(mixed.layouts[1].offset, 32u);
  EXPECT_EQ(mixed.body.size(), 32u + 15u);
  EXPECT_EQ(field_names({{table_entry("u10"), &fifteen}, {table_entry("cloud"), &fifteen}}),
            (std::vector<std::string>{"u10", "cloud"}));
}

// The body packed a field or a band of rows at a time: the pieces end to end are the body packed at once,
// padding included, and the layouts the same, whichever the row order and encodings.
TEST(Packer, PiecesEndToEndAreTheBody) {
  struct Case {
    uint64_t rows, cols;
    bool flip;
    std::vector<const char*> fields;
    uint64_t band;  // rows per piece of the banded field (the second); 0: whole
  };
  const std::vector<Case> cases = {
      {3, 3, false, {"land", "cloud", "u10"}, 0}, {3, 5, true, {"cloud", "land", "mslp"}, 1},
      {7, 3, false, {"u10", "cloud", "land", "t2"}, 2}, {7, 3, true, {"land", "u10", "cloud"}, 3},
      {5, 1, false, {"cloud", "cloud", "precip"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " flip " << c.flip << " band " << c.band);
    std::vector<std::vector<double>> values;
    for (size_t f = 0; f < c.fields.size(); ++f) {
      values.emplace_back();
      // Values run from -0.5 to 2.0 in quarter steps, shifted by field so that swapped fields
      // would show. The negative ones also reach the clipping of the byte encodings.
      for (uint64_t i = 0; i < c.rows * c.cols; ++i) values.back().push_back(static_cast<double>((i * 7 + f * 3) % 11) / 4.0 - 0.5);
    }
    // The fields point into values, so they are built only once values has stopped growing; a
    // reallocation would leave the pointers dangling.
    std::vector<VizarField> fields;
    for (size_t f = 0; f < c.fields.size(); ++f) fields.push_back({table_entry(c.fields[f]), &values[f]});
    const TapeGrid grid = grid_of(c.rows, c.cols, c.flip);
    const PackedBody whole = pack_vizar_body(grid, fields);

    BodyPacker packer(grid);
    std::vector<uint8_t> joined, piece;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f == 1 && c.band > 0) {
        // Bands must follow each other in packed row order, and the last may be shorter: 7 rows by
        // 2 end with a band of one row. In the flipped case of 7 rows by 3, the first band has to
        // come out as tape rows 6, 5 and 4.
        for (uint64_t first = 0; first < c.rows; first += c.band) {
          const uint64_t end = std::min(c.rows, first + c.band);
          packer.pack_rows(fields[f].kind, packer.band_rows(values[f].data(), first, end).data(), first, end, piece);
          // Each call must leave only its own bytes in piece, along with any padding due before
          // them, or the joined bytes would repeat earlier ones.
          joined.insert(joined.end(), piece.begin(), piece.end());
        }
      } else {
        packer.pack(fields[f], piece);
        joined.insert(joined.end(), piece.begin(), piece.end());
      }
      // The running size counts padding too, and has to be right after every field since the next
      // offset depends on it.
      EXPECT_EQ(packer.size(), joined.size());
    }
    EXPECT_EQ(joined, whole.body);
    ASSERT_EQ(packer.layouts().size(), whole.layouts.size());
    for (size_t i = 0; i < whole.layouts.size(); ++i) {
      EXPECT_EQ(packer.layouts()[i].offset, whole.layouts[i].offset);
      EXPECT_EQ(packer.layouts()[i].name, whole.layouts[i].name);
      EXPECT_EQ(packer.layouts()[i].dtype, whole.layouts[i].dtype);
    }
  }
}

// A reader needs these numbers to undo the packing: a stored mslp of 125 is 125 * 0.1 + 1000 =
// 1012.5. Members that an encoding does not use stay unset, not zero.
TEST(Packer, LayoutCarriesTheEncodingsNumbers) {
  const std::vector<double> v(1, 0.0);
  const auto p = pack_vizar_body(grid_of(1, 1), {{table_entry("mslp"), &v}, {table_entry("cloud"), &v},
                                                 {table_entry("land"), &v}});
  EXPECT_EQ(p.layouts[0].dtype, "int16");
  EXPECT_EQ(p.layouts[0].scale, 0.1);
  EXPECT_EQ(p.layouts[0].add, 1000.0);
  EXPECT_FALSE(p.layouts[0].max);
  EXPECT_EQ(p.layouts[1].dtype, "uint8");
  EXPECT_EQ(p.layouts[1].max, 2.0);
  EXPECT_FALSE(p.layouts[1].scale);
  EXPECT_EQ(p.layouts[2].dtype, "uint8");
  EXPECT_FALSE(p.layouts[2].scale || p.layouts[2].add || p.layouts[2].max);
}

TEST(Layout, SerialisesMembersInTheirFixedOrder) {
  FieldLayout hgt;
  hgt.name = "hgt";
  hgt.scale = 1.0;
  hgt.add = 0.0;
  hgt.dtype = "int16";
  hgt.enc = "rowdiff";
  hgt.units = "m";
  hgt.long_name = "Terrain height";
  hgt.rows = 721;
  hgt.cols = 1440;
  FieldLayout land = hgt;
  land.name = "land";
  // The copy carries hgt's scale and add, which must be unset for their keys to be left out of the
  // JSON. Empty units, by contrast, are still written.
  land.scale.reset();
  land.add.reset();
  land.dtype = "uint8";
  land.enc = "raw";
  land.units = "";
  land.long_name = "Land (1) or water (0)";
  // The size of the block before it: 721 * 1440 cells of 2 bytes, already a multiple of 8, so no
  // padding is added.
  land.offset = 2076480;
  JsonValue description{JsonValue::Members{}};
  // The short name becomes the key and long_name is written under "name"; fields keep the order of
  // the list.
  serialize_layout(description, {hgt, land});
  EXPECT_EQ(to_json(description),
            "{\"layout\":{\"hgt\":{\"offset\":0,\"dtype\":\"int16\",\"enc\":\"rowdiff\",\"scale\":1.0,\"add\":0.0,"
            "\"units\":\"m\",\"name\":\"Terrain height\",\"shape\":[721,1440]},"
            "\"land\":{\"offset\":2076480,\"dtype\":\"uint8\",\"enc\":\"raw\",\"units\":\"\","
            "\"name\":\"Land (1) or water (0)\",\"shape\":[721,1440]}}}");
}

}  // namespace
}  // namespace velmora
