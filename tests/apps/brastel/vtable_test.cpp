// Vtable reading, GRIB1 and GRIB2 level matching, and the held-back fields.
#include "apps/brastel/field_match.h"
#include "apps/brastel/vtable.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brastel {
namespace {

// The head of a standard WPS Vtable: two header lines and dashed separators.
const char* kStandard =
    "GRIB1| Level| From |  To  | metgrid  | metgrid | metgrid                                 |GRIB2|GRIB2|GRIB2|GRIB2|\n"
    "Param| Type |Level1|Level2| Name     | Units   | Description                             |Discp|Catgy|Param|Level|\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n"
    "  11 | 100  |   *  |      | TT       | K       | Temperature                             |  0  |  0  |  0  | 100 |\r\n"
    "  33 | 100  |   *  |      | UU       | m s-1   | U                                       |  0  |  2  |  2  | 100 |\n"
    "  11 | 105  |   2  |      | TT       | C       | Other units, same name                  |  0  |  0  |  0  | 103 |\n"
    "  85 | 112  |   0  |  10  | ST000010 | K       | T 0-10 cm below ground layer (Upper)    |  2  |  3  | 18  | 106 |\n"
    "   2 | 102  |   0  |      | PMSL     | Pa      |                                         |  0  |  3  |  1  | 101 |\n"
    "# a comment | 1 | 2 | 3 | X | Y | Z\n"
    "   -----+------+\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n";

// A failed parse is recorded with EXPECT, not ASSERT, because a function that returns a value
// cannot use ASSERT. The caller then goes on with an empty Vtable, so it must check the row count
// with ASSERT before it indexes rows. The name "vt" is what the parser puts into its error text.
Vtable parse_ok(std::string_view text) {
  auto t = parse_vtable_text(text, "vt");
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? std::move(t).value() : Vtable{};
}

TEST(Vtable, StandardLayout) {
  const Vtable t = parse_ok(kStandard);
  // Eleven lines give five rows: the two headers, the three dashed lines (one of them indented)
  // and the "#" line yield none. The row numbers below therefore count data lines only, so rows[3]
  // is ST000010.
  ASSERT_EQ(t.rows.size(), 5u);
  const VtableRow& tt = t.rows[0];
  EXPECT_EQ(tt.grib1_param, 11);
  EXPECT_EQ(tt.grib1_level_type, 100);
  EXPECT_FALSE(tt.level1);  // "*"
  EXPECT_FALSE(tt.level2);
  EXPECT_EQ(tt.metgrid_name, "TT");
  EXPECT_EQ(tt.metgrid_units, "K");
  EXPECT_EQ(tt.metgrid_description, "Temperature");
  EXPECT_EQ(tt.grib2_discipline, 0);
  EXPECT_EQ(tt.grib2_level_type, 100);
  // A written 0 is a level of its own and must stay distinct from the absent value that "*" and a
  // blank column give. This soil layer runs from 0 to 10.
  EXPECT_EQ(t.rows[3].level1, 0);
  EXPECT_EQ(t.rows[3].level2, 10);
  EXPECT_EQ(t.rows[3].grib2_parameter, 18);
  // A blank description keeps the row. Such fields are still matched and decoded; they are held
  // back only when the write list is built.
  EXPECT_EQ(t.rows[4].metgrid_description, "");
  // One field per name, texts from the first row that carries it.
  ASSERT_EQ(t.fields.size(), 4u);
  // TT stands in rows 0 and 2, with units K and C. The field takes its place and its texts from
  // row 0, so five rows make four fields and the C is not seen here.
  EXPECT_EQ(t.fields[0].name, "TT");
  EXPECT_EQ(t.fields[0].units, "K");
  EXPECT_EQ(t.fields[0].description, "Temperature");
  EXPECT_EQ(t.fields[1].name, "UU");
  EXPECT_EQ(t.fields[2].name, "ST000010");
  EXPECT_EQ(t.fields[3].name, "PMSL");
}

TEST(Vtable, ColumnNumbers) {
  struct Case {
    const char* column;
    // Empty means the column reads as absent. A column that is no number, or is out of range for
    // its type, is neither an error nor clamped: 65536 is absent as a 16-bit column yet present as
    // a signed level, and -7 likewise.
    std::optional<uint16_t> u16;
    std::optional<int64_t> i64;
  };
  const Case cases[] = {
      {"7", 7, 7},          {"+7", 7, 7},         {"007", 7, 7},   {" 65535 ", 65535, 65535},
      {"65536", {}, 65536}, {"-7", {}, -7},       {"-", {}, {}},   {"*", {}, {}},
      {"", {}, {}},         {"+", {}, {}},        {"7a", {}, {}},  {"1 2", {}, {}},
      {"9223372036854775807", {}, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", {}, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", {}, {}},
  };
  for (const auto& c : cases) {
    // Column 2 carries the unsigned case (column 1 keeps the row; a line may not begin with "-"), column 3
    // the signed one, GRIB2 column 8 the unsigned one again.
    const std::string line = std::string("11|") + c.column + "|" + c.column + "| |N|u|d|" + c.column + "|0|0|100|";
    // The same text goes through three columns in one parse. For "65536" the line is
    // "11|65536|65536| |N|u|d|65536|0|0|100|", which must give an absent level type, level1 65536
    // and an absent discipline, while parameter 11 keeps the row.
    const Vtable t = parse_ok(line);
    ASSERT_EQ(t.rows.size(), 1u) << c.column;
    EXPECT_EQ(t.rows[0].grib1_level_type, c.u16) << c.column;
    EXPECT_EQ(t.rows[0].level1, c.i64) << c.column;
    EXPECT_EQ(t.rows[0].grib2_discipline, c.u16) << c.column;
  }
}

TEST(Vtable, LineRules) {
  struct Case {
    const char* text;
    // Zero stands for a failed parse, not for an empty table, because a text that yields no row is
    // itself an error.
    size_t rows;
  };
  const Case cases[] = {
      {"11|100|*||TT|K|T", 1},                 // exactly seven columns
      {"11|100|*||TT|K", 0},                   // six
      {"  |   |*||TT|K|T|0|0|0|100|", 0},      // neither GRIB1 column, GRIB2 filled
      {"* | 100 |*||TT|K|T|", 1},              // level type alone makes a row
      {"11|100|*||  |K|T|", 0},                // blank name
      {"11|100|*|| NAME |K|T|", 0},            // header words, any case
      {"11|100|*||Metgrid|K|T|", 0},
      {"  # 11|100|*||TT|K|T|", 0},
      {" -11|100|*||TT|K|T|", 0},
      {"11|100|*||TT|K|T|0|0|0", 1},
  };
  for (const auto& c : cases) {
    // The parser is called directly because parse_ok would count the expected refusals as test
    // failures.
    auto t = parse_vtable_text(c.text, "vt");
    if (c.rows == 0) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error(), "Vtable vt declares no fields");
    } else {
      ASSERT_TRUE(t.ok()) << c.text;
      EXPECT_EQ(t->rows.size(), c.rows) << c.text;
    }
  }
  // With 8 to 10 columns the GRIB2 values are all absent.
  const Vtable ten = parse_ok("11|100|*||TT|K|T|0|0|0");
  // The line has ten columns, with 0|0|0 in the GRIB2 places but no level type after them. A
  // partly filled GRIB2 group is dropped as a whole, so the discipline is absent although its
  // column holds 0, while the GRIB1 side of the row stays usable.
  EXPECT_FALSE(ten.rows[0].grib2_discipline);
  EXPECT_EQ(ten.rows[0].grib1_param, 11);
  // A carriage return not before a line feed stays in the text (and is trimmed as white space here).
  const Vtable cr = parse_ok("11|100|*||TT|K|T\rX\n");
  EXPECT_EQ(cr.rows[0].metgrid_description, "T\rX");
}

// Gives each file test its paths under the temporary directory. Files are written in binary mode
// so that carriage returns and bytes that are not UTF-8 reach the parser unchanged.
class VtableFile : public ::testing::Test {
 protected:
  std::string path(const char* name) { return std::string(::testing::TempDir()) + "brastel_vt_" + name; }
  std::string write(const char* name, const std::string& bytes) {
    const std::string p = path(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(VtableFile, ReadFailures) {
  // The byte 0xFF cannot occur in UTF-8. The file is looked up under the raw name, but the message
  // has to be valid text, so the byte appears there as U+FFFD, which is EF BF BD.
  const std::string missing = path("missing\xFF");
  std::remove(missing.c_str());
  auto r = parse_vtable(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read Vtable " + path("missing\xEF\xBF\xBD") +
                           ": No such file or directory (os error 2)");

  // A Vtable saved in Latin-1 is refused at the line and byte of its first byte that is not UTF-8.
  struct Latin1 {
    // Both the file name and the label of the case in failure output.
    const char* name;
    std::string text;
    const char* where;
  };
  const Latin1 latin1[] = {
      {"latin1", "11|100|*||T\xE9|K|T|\n", "line 1 is not valid UTF-8 (byte 0xe9 at byte 12 of the line)"},
      {"latin1_later", std::string(kStandard) + "11|100|*||TT|\xB0K|T|\r\n",
       "line 12 is not valid UTF-8 (byte 0xb0 at byte 14 of the line)"},
      {"latin1_cut", "11|100|*||TT|K|T|\n\n\xC3", "line 3 is not valid UTF-8 (byte 0xc3 at byte 1 of the line)"},
  };
  for (const auto& c : latin1) {
    const std::string bad = write(c.name, c.text);
    r = parse_vtable(bad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "cannot read Vtable " + bad + ": " + c.where + "; a Vtable is UTF-8 text, so save it as UTF-8");
  }

  // A directory in place of a file is a read failure with error 21 (EISDIR). Only the number is
  // looked for, not the whole message.
  r = parse_vtable(std::string(::testing::TempDir()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 21)"), std::string::npos) << r.error();

  // The file can be read, but its header line has the word "metgrid" in the name column and its
  // other line is a comment. The refusal is the same as for text, with the path in place of "vt".
  const std::string empty = write("headers", "GRIB1| Level| From |  To  | metgrid | metgrid | metgrid |\n# x\n");
  r = parse_vtable(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Vtable " + empty + " declares no fields");

  const std::string good = write("good", kStandard);
  r = parse_vtable(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows.size(), 5u);
}

// GRIB1 rows: TT isobaric, T2 at 2 m (blank level), T80 at 80 m, soil layers, a hybrid row.
const char* kGrib1Rows =
    "11|100|*||TT|K|T|\n"
    "11|105|||T2|K|T|\n"
    "11|105|80||T80|K|T|\n"
    "85|112|0|10|ST000010|K|T|\n"
    "85|112|10|40|ST010040|K|T|\n"
    "86|112|||SM|K|T|\n"
    "11|109|||HYB|K|T|\n"
    "2|102|||PMSL|Pa|P|\n"
    "1|1|||PSFC|Pa|P|\n";

TEST(Matching, Grib1Levels) {
  const Vtable t = parse_ok(kGrib1Rows);
  struct Case {
    // The members are parameter, level type, the level as one 16-bit number, and the two octets of
    // that number. 500 is 1 * 256 + 244, and the layer from 10 to 40 is 10 * 256 + 40. Pressure
    // levels use the whole number and layers use the two octets, as the SM case shows by pairing
    // 99 with 3 and 7.
    Grib1Level m;
    // In Pa, while a GRIB1 pressure level is in hPa: level 10 is 1000 Pa and is dropped under a
    // limit of 5000, level 50 is exactly 5000 Pa and is kept.
    double pmin;
    FieldMatch::Kind kind;
    const char* name;
    float xlvl;
  };
  using K = FieldMatch::Kind;
  // A blank level does not mean the same for every level type. For type 105, T2's blank takes
  // heights 2 and 10, but 80 passes on to the later T80 row and 81 finds nothing. For the layers
  // of type 112, SM's blank takes any pair. For type 109 the HYB row is not selected at all.
  const Case cases[] = {
      {{11, 100, 500, 1, 244}, 100, K::Selected, "TT", 50000.0f},
      {{11, 100, 1, 0, 1}, 100, K::Selected, "TT", 100.0f},
      {{11, 100, 0, 0, 0}, 100, K::DroppedAbovePmin, nullptr, 0},
      {{11, 100, 10, 0, 10}, 5000, K::DroppedAbovePmin, nullptr, 0},
      {{11, 100, 50, 0, 50}, 5000, K::Selected, "TT", 5000.0f},
      {{11, 105, 2, 0, 2}, 100, K::Selected, "T2", 200100.0f},
      {{11, 105, 10, 0, 10}, 100, K::Selected, "T2", 200100.0f},
      {{11, 105, 80, 0, 80}, 100, K::Selected, "T80", 200100.0f},
      {{11, 105, 81, 0, 81}, 100, K::NotSelected, nullptr, 0},
      {{85, 112, 10, 0, 10}, 100, K::Selected, "ST000010", 200100.0f},
      {{85, 112, 10 * 256 + 40, 10, 40}, 100, K::Selected, "ST010040", 200100.0f},
      {{85, 112, 40 * 256 + 100, 40, 100}, 100, K::NotSelected, nullptr, 0},
      {{86, 112, 99, 3, 7}, 100, K::Selected, "SM", 200100.0f},
      {{11, 109, 5, 0, 5}, 100, K::NotSelected, nullptr, 0},
      {{2, 102, 0, 0, 0}, 100, K::Selected, "PMSL", 201300.0f},
      {{1, 1, 0, 0, 0}, 100, K::Selected, "PSFC", 200100.0f},
      {{12, 100, 500, 1, 244}, 100, K::NotSelected, nullptr, 0},
  };
  for (const auto& c : cases) {
    const FieldMatch got = match_grib1_level(t.rows, c.m, c.pmin);
    const std::string what = std::to_string(c.m.parameter) + "/" + std::to_string(c.m.level_type) + "/" +
                             std::to_string(c.m.level);
    // This has to end the test on a mismatch, because the row is dereferenced below and a result
    // that is not Selected need not have one.
    ASSERT_EQ(got.kind, c.kind) << what;
    if (c.kind == K::Selected) {
      EXPECT_EQ(got.row->metgrid_name, c.name) << what;
      EXPECT_EQ(got.xlvl, c.xlvl) << what;
    }
  }
}

// GRIB2 rows, with the GRIB1 columns filled so the rows are kept.
const char* kGrib2Rows =
    "11|100|*||TT|K|T|0|0|0|100|\n"
    "11|105|||T2|K|T|0|0|0|103|\n"
    "11|105|80||T80|K|T|0|0|0|103|\n"
    "85|112|0|10|SW000010|K|T|2|0|192|106|\n"
    "85|112|||SWANY|K|T|2|0|193|106|\n"
    "85|112|1|2|SOILL|K|T|2|3|18|151|\n"
    "85|112|||SOILX|K|T|2|3|19|151|\n"
    "11|109|||HYB|K|T|0|0|0|105|\n"
    "11|109|||HYB2|K|T|0|0|0|105|\n"
    "2|102|||PMSL|Pa|P|0|3|1|101|\n"
    "1|1|||PSFC|Pa|P|0|3|0|1|\n"
    "1|1|||PMAXW|Pa|P|0|3|0|6|\n"
    "1|1|||PTROP|Pa|P|0|3|0|7|\n";

TEST(Matching, Grib2Levels) {
  const Vtable t = parse_ok(kGrib2Rows);
  struct Case {
    // The members are discipline, category, parameter, level type and the two level values.
    // Pressure is already in Pa here, and soil depths are in metres while the Vtable has
    // centimetres, so 0.0 to 0.1 meets the row with 0 and 10.
    Grib2Level m;
    double pmin;
    FieldMatch::Kind kind;
    const char* name;
    float xlvl;
  };
  using K = FieldMatch::Kind;
  const double nan = std::nan("");
  // Height 80.2 still meets the row's 80, so the fraction does not count. For type 151, 1.5 rounds
  // to 2 and fits the layer 1 to 2, while 2.5 rounds to 3 and does not. Blank levels accept any
  // layer for type 106 but none for 151. The three surface pressures share discipline, category
  // and parameter, and only level types 1, 6 and 7 tell them apart. A NaN pressure is not below
  // pmin, so it is kept.
  const Case cases[] = {
      {{0, 0, 0, 100, 50000, 0}, 100, K::Selected, "TT", 50000.0f},
      {{0, 0, 0, 100, 99.9, 0}, 100, K::DroppedAbovePmin, nullptr, 0},
      {{0, 0, 0, 100, 4999.99, 0}, 5000, K::DroppedAbovePmin, nullptr, 0},
      {{0, 0, 0, 103, 2, 0}, 100, K::Selected, "T2", 200100.0f},
      {{0, 0, 0, 103, 1000.4, 0}, 100, K::Selected, "T2", 200100.0f},
      {{0, 0, 0, 103, 80.2, 0}, 100, K::Selected, "T80", 200100.0f},
      {{0, 0, 0, 103, 50, 0}, 100, K::NotSelected, nullptr, 0},
      {{2, 0, 192, 106, 0.0, 0.1}, 100, K::Selected, "SW000010", 200100.0f},
      {{2, 0, 192, 106, 0.1, 0.4}, 100, K::NotSelected, nullptr, 0},
      {{2, 0, 193, 106, 0.1, 0.4}, 100, K::Selected, "SWANY", 200100.0f},
      {{2, 3, 18, 151, 1.4, 2.5}, 100, K::NotSelected, nullptr, 0},  // S = 3: halves round away from zero
      {{2, 3, 18, 151, 1.4, 1.5}, 100, K::Selected, "SOILL", 200100.0f},
      {{2, 3, 19, 151, 1, 2}, 100, K::NotSelected, nullptr, 0},  // levels required
      {{0, 0, 0, 105, 3, 0}, 100, K::NotSelected, nullptr, 0},
      {{0, 3, 1, 101, 0, 0}, 100, K::Selected, "PMSL", 201300.0f},
      {{0, 3, 0, 1, 0, 0}, 100, K::Selected, "PSFC", 200100.0f},
      {{0, 3, 0, 6, 0, 0}, 100, K::Selected, "PMAXW", 200100.0f},
      {{0, 3, 0, 7, 0, 0}, 100, K::Selected, "PTROP", 200100.0f},
      {{0, 0, 0, 100, nan, 0}, 100, K::Selected, "TT", nan},
      {{0, 0, 1, 100, 50000, 0}, 100, K::NotSelected, nullptr, 0},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const FieldMatch got = match_grib2_level(t.rows, c.m, c.pmin);
    ASSERT_EQ(got.kind, c.kind) << "case " << k;
    if (c.kind == K::Selected) {
      EXPECT_EQ(got.row->metgrid_name, c.name) << "case " << k;
      // NaN is unequal to itself, so EXPECT_EQ would fail even when the level is right.
      if (std::isnan(c.xlvl)) {
        EXPECT_TRUE(std::isnan(got.xlvl));
      } else {
        EXPECT_EQ(got.xlvl, c.xlvl) << "case " << k;
      }
    }
  }
}

TEST(Matching, FirstPassingRowWinsAndLaterRowsStillMatch) {
  const Vtable t = parse_ok(
      "11|100|*||TT|K|Temperature|0|0|0|100|\n"
      "11|100|*||TT2|K|Second|0|0|0|100|\n"
      "12|100|*||TT|C|Other|0|0|1|100|\n");
  // Rows 0 and 1 carry the same codes, so only order decides. The result points into t.rows, which
  // is why addresses can be compared and why the table must outlive the match.
  EXPECT_EQ(match_grib1_level(t.rows, {11, 100, 500, 1, 244}, 100).row, &t.rows[0]);
  const FieldMatch second = match_grib1_level(t.rows, {12, 100, 500, 1, 244}, 100);
  ASSERT_EQ(second.kind, FieldMatch::Kind::Selected);
  EXPECT_EQ(second.row, &t.rows[2]);
  EXPECT_EQ(match_grib2_level(t.rows, {0, 0, 1, 100, 50000, 0}, 100).row, &t.rows[2]);
  ASSERT_EQ(t.fields.size(), 2u);
  // Row 2 can be the matched row for TT although its units are C. The field's units still come
  // from row 0, so they do not depend on which row matched.
  EXPECT_EQ(t.fields[0].units, "K");
}

TEST(Matching, HeldRowsNeedARecord) {
  const Vtable t = parse_ok(
      "11|100|*||TT|K| |\n"
      "12|100|*||UU|K|\xE3\x80\x80|\n"
      "13|100|*||VV|K|V|\n"
      "14|100|*||WW|K||\n");
  RecordMap records;
  records.insert("WW", 50000.0f, IntermediateRecord{"WW", {}, {}, 50000.0f});
  records.insert("TT", 100.0f, IntermediateRecord{"TT", {}, {}, 100.0f});
  records.insert("VV", 100.0f, IntermediateRecord{"VV", {}, {}, 100.0f});
  const auto held = held_rows(t.fields, records);
  // TT and WW have both a blank description and a record. UU is blank but has no record, and VV
  // has a record but also a description, so neither counts as held.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->name, "TT");  // Vtable order, not record order
  EXPECT_EQ(held[1]->name, "WW");
  EXPECT_TRUE(description_is_blank(t.fields[1]));  // U+3000 alone is blank
}

}  // namespace
}  // namespace brastel
