// The GRIB2 envelope scan, section walk and section parsers: malformed messages built section by
// section, each refused with the text of the check it fails, and well-formed ones read member by member.
#include <gtest/gtest.h>

#include <functional>

#include "grib/grib2/parser.h"
#include "grib2_builder.h"
#include "grib2_support.h"

namespace {

using namespace grib2_test;

// Regular grid of 4 by 2 points from 50N 0E to 49N 3E in steps of one degree. Its 8 points have to
// agree with the value count in sec5_simple({8}) and with the payload of data8(); a case that
// changes one of the three breaks that agreement.
Bytes grid8() { return sec3_latlon(4, 2, 50, 0, 49, 3, 1, 1); }
// Eight data octets behind the five-octet section header, 13 in all. The cases that rewrite the
// length of Section 7 rely on this 13.
Bytes data8() { return sec7(Bytes{1, 2, 3, 4, 5, 6, 7, 8}); }
// The smallest complete message, one field without a bitmap. Most envelope cases damage a copy of
// it, so it must stay acceptable to the parser, or they would fail at some other check than the
// one they name.
Bytes valid() { return message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(255), data8()}); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Edits a copy and returns it, so a damaged message can be written as one expression. Inside f two
// ways of counting meet: set_at takes octet numbers from 1, as the GRIB2 tables do, while b[i]
// counts from 0. The edition is thus b[7], octet 8, and the total length behind it starts at octet
// 9.
Bytes with(Bytes b, const std::function<void(Bytes&)>& f) {
  f(b);
  return b;
}

// One refused message. build is a function, so the octets are made when the test runs and not when
// the table is set up. text is the bare message, without the Parse("...") wrapper that the test
// adds. name becomes the suffix of the test name, so it must be unique and limited to letters,
// digits and underscores.
struct Malformed {
  const char* name;
  std::function<Bytes()> build;
  std::string text;
};

class Grib2ParserErrors : public ::testing::TestWithParam<Malformed> {};

// Compares the whole debug string, so a message refused by a different check fails the test as
// well. The ASSERTs stop before error() is read from a result that succeeded.
TEST_P(Grib2ParserErrors, RefusedWithTheFailingCheck) {
  const Malformed& c = GetParam();
  const Bytes bytes = c.build();
  auto r = grib::parse_grib2_fields(bytes);
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error().debug(), "Parse(\"" + c.text + "\")") << c.name;
  // The converter's parse, envelope by envelope, refuses with the same text.
  auto views = grib2_test::parse_views(bytes);
  ASSERT_FALSE(views.ok()) << c.name;
  EXPECT_EQ(views.error().debug(), "Parse(\"" + c.text + "\")") << c.name;
}

// Also the offset at which whatever cat() appends to valid() begins. Expected texts are built from
// it, so they follow a change in the length of the helper sections.
const size_t kValidLen = valid().size();

// at is the offset of the GRIB1 message itself: 0 when it opens the input, kValidLen when it
// stands behind a valid GRIB2 message.
std::string grib1_in_grib2(size_t at) {
  return "GRIB edition 1 message at byte " + std::to_string(at) +
         " of an input read as GRIB2 (the edition of its first message); an input holds messages of one edition";
}

// The rows follow the order of the checks: envelope, section sequence, then the contents of each
// section. Sections are checked as the walk reaches them, ahead of the test for missing ones, so a
// message may end right after the faulty section: feb_31 holds nothing but Section 1 and still
// reports its date. When adding a row, keep everything before the intended fault valid. Where a
// text carries a computed length, it follows from the layout: template 4.0 with 2 coordinate
// values needs 34 + 2 * 4 = 42 octets, and 40 are given.
INSTANTIATE_TEST_SUITE_P(
    Messages, Grib2ParserErrors,
    ::testing::Values(
        Malformed{"short_buffer", [] { return Bytes(19, 'G'); }, "truncated GRIB2 envelope at byte 0"},
        Malformed{"one_trailing_byte", [] { return cat(valid(), Bytes{'\n'}); },
                  "truncated GRIB2 envelope at byte " + std::to_string(kValidLen)},
        Malformed{"stray_bytes", [] { return cat(valid(), Bytes(20, 0)); },
                  "non-GRIB bytes at envelope boundary " + std::to_string(kValidLen)},
        Malformed{"length_19", [] { return with(valid(), [](Bytes& b) { set_at(b, 9, 19, 8); }); },
                  "GRIB2 envelope length 19 is below the 20-byte minimum"},
        Malformed{"length_past_end", [] { return with(valid(), [](Bytes& b) { set_at(b, 9, 1000, 8); }); },
                  "GRIB2 envelope ending at 1000 exceeds file length " + std::to_string(kValidLen)},
        Malformed{"length_overflow",
                  [] { return cat(valid(), with(valid(), [](Bytes& b) { set_at(b, 9, ~uint64_t{0}, 8); })); },
                  "GRIB2 envelope length overflows file offset"},
        Malformed{"no_end_marker", [] { return with(valid(), [](Bytes& b) { b.back() = '6'; }); },
                  "GRIB2 envelope at 0 lacks 7777 at its declared end"},
        Malformed{"edition_1", [] { return with(valid(), [](Bytes& b) { b[7] = 1; }); }, "Unsupported GRIB edition: 1"},
        // A GRIB1 message's octets 9-16 are no GRIB2 length: whichever length test fails, the refusal names
        // the GRIB1 message and where it stands.
        Malformed{"grib1_after_grib2",
                  [] { return cat(valid(), with(valid(), [](Bytes& b) { b[7] = 1; set_at(b, 9, 1000, 8); })); },
                  grib1_in_grib2(kValidLen)},
        Malformed{"grib1_length_19", [] { return with(valid(), [](Bytes& b) { b[7] = 1; set_at(b, 9, 19, 8); }); },
                  grib1_in_grib2(0)},
        Malformed{"grib1_length_overflow",
                  [] { return cat(valid(), with(valid(), [](Bytes& b) { b[7] = 1; set_at(b, 9, ~uint64_t{0}, 8); })); },
                  grib1_in_grib2(kValidLen)},
        Malformed{"grib1_no_end_marker", [] { return with(valid(), [](Bytes& b) { b[7] = 1; b.back() = '6'; }); },
                  grib1_in_grib2(0)},
        Malformed{"no_field", [] { return message({sec1(), grid8()}); },
                  "GRIB2 envelope is missing required Sections 1/3/4/5/6/7"},
        Malformed{"stops_after_5", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8})}); },
                  "GRIB2 envelope is missing required Sections 1/3/4/5/6/7"},
        Malformed{"second_section_1", [] { return message({sec1(), sec1(), grid8()}); },
                  "Section 1 is duplicated or out of order"},
        Malformed{"section_4_first", [] { return message({sec1(), sec4(), grid8()}); },
                  "Section 4 is missing a grid or interrupts a field"},
        Malformed{"section_2_first", [] { return message({section(2, Bytes{1}), sec1()}); }, "Section 2 is out of order"},
        Malformed{"section_3_inside_field", [] { return message({sec1(), grid8(), sec4(), grid8()}); },
                  "Section 3 is missing Section 1 or interrupts a field"},
        Malformed{"section_6_after_4", [] { return message({sec1(), grid8(), sec4(), sec6(255)}); },
                  "Section 6 must immediately follow Section 5"},
        Malformed{"section_7_after_5", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}), data8()}); },
                  "Section 7 must immediately follow Section 6"},
        Malformed{"section_5_first", [] { return message({sec1(), grid8(), sec5_simple({8})}); },
                  "Section 5 must immediately follow Section 4"},
        Malformed{"length_4_bad_number",
                  [] { return message({with(section(9, Bytes{0, 0}), [](Bytes& s) { set_at(s, 1, 4, 4); })}); },
                  "Invalid section 9 length: 4 at offset 16"},
        Malformed{"section_8", [] { return message({sec1(), section(8, Bytes{0, 0})}); }, "unsupported or misplaced Section 8"},
        Malformed{"last_section_eats_marker",
                  [] {
                    return with(valid(), [](Bytes& b) {
                      // Index of the first octet of Section 7, counted back from the end: 4 for
                      // the end marker and 13 for the section. The length field is the section's
                      // first four octets, hence s7 + 1 in the one-based numbering of set_at.
                      const size_t s7 = b.size() - 4 - 13;
                      // 17 is the true 13 plus the 4 octets of the marker. The envelope's own
                      // length and its closing 7777 are untouched, so the envelope scan passes and
                      // the section walk is what finds no marker left.
                      set_at(b, s7 + 1, 17, 4);
                    });
                  },
                  "Section 8 marker is not at the parsed envelope boundary"},
        Malformed{"truncated_header",
                  [] {
                    return with(valid(), [](Bytes& b) {
                      // Same index as in the case above. With 15 octets claimed instead of 13, the
                      // two left over are too few for a five-octet section header, which gives a
                      // different refusal from the case where nothing is left.
                      const size_t s7 = b.size() - 4 - 13;
                      set_at(b, s7 + 1, 15, 4);  // ends two octets into the end marker
                    });
                  },
                  "Truncated section header"},
        Malformed{"section_1_short", [] { return message({section(1, Bytes(15, 0))}); }, "Section 1 too short"},
        Malformed{"feb_31", [] { return message({sec1(2023, 2, 31)}); }, "Invalid date: 2023-2-31"},
        Malformed{"second_60", [] { return message({sec1(2024, 2, 29, 12, 0, 60)}); }, "Invalid time: 12:0:60"},
        Malformed{"section_3_short", [] { return message({sec1(), section(3, Bytes(8, 0))}); }, "Section 3 too short"},
        Malformed{"template_0_short", [] { return message({sec1(), with(grid8(), [](Bytes& s) { s.pop_back(); set_at(s, 1, 71, 4); })}); },
                  "Section 3 template 0 too short"},
        Malformed{"template_1_short", [] { return message({sec1(), with(grid8(), [](Bytes& s) { set_at(s, 13, 1, 2); })}); },
                  "Section 3 template 1 (Rotated Lat/Lon) too short"},
        Malformed{"template_30_short",
                  [] { return message({sec1(), with(blank_section(3, 80), [](Bytes& s) { set_at(s, 13, 30, 2); })}); },
                  "Section 3 template 30 too short"},
        Malformed{"section_4_short", [] { return message({sec1(), grid8(), sec4(0, 10)}); }, "Section 4 too short"},
        Malformed{"template_4_0_short", [] { return message({sec1(), grid8(), sec4(0, 33)}); },
                  "Section 4 template 0 is truncated before the second fixed surface"},
        Malformed{"template_4_8_zero_ranges", [] { return message({sec1(), grid8(), sec4(8, 58, 2)}); },
                  "Section 4 template 8 has zero time ranges"},
        Malformed{"template_4_15_tail", [] { return message({sec1(), grid8(), sec4(15, 60, 3)}); },
                  "Section 4 declares 3 coordinate values behind product definition template 15, whose fixed length is "
                  "not modeled here; the coordinate tail cannot be located"},
        Malformed{"template_4_0_tail_short", [] { return message({sec1(), grid8(), sec4(0, 40, 2)}); },
                  "Section 4 declares 2 coordinate values but is 40 bytes; template 0 plus the coordinate tail needs 42"},
        Malformed{"template_4_42_inconsistent",
                  [] { return message({sec1(), grid8(), with(sec4(42, 61), [](Bytes& s) { set_at(s, 44, 1, 1); })}); },
                  "Section 4 template 42 truncated or inconsistent: 61 bytes, expected 60 including coordinate values"},
        Malformed{"template_4_42_short", [] { return message({sec1(), grid8(), sec4(42, 40)}); },
                  "read_u8: offset 43 out of range (len=40)"},
        Malformed{"section_5_short", [] { return message({sec1(), grid8(), sec4(), section(5, Bytes(6, 0))}); },
                  "Section 5 too short"},
        Malformed{"ieee_precision_0", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}, 4, 12)}); },
                  "Section 5 template 4 declares precision code 0, which is not an IEEE width in Code Table 5.7"},
        Malformed{"unlisted_template_20", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}, 7, 20)}); },
                  "Section 5 simple packing too short"},
        Malformed{"complex_short", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}, 2, 46)}); },
                  "Section 5 complex packing too short"},
        Malformed{"spatial_short", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}, 3, 48)}); },
                  "Section 5 complex+spatial too short"},
        Malformed{"ccsds_short", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}, 42, 24)}); },
                  "Section 5 CCSDS packing too short"},
        Malformed{"section_6_short", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}), section(6, Bytes{})}); },
                  "Section 6 too short"},
        Malformed{"bitmap_indicator_7", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(7)}); },
                  "unsupported Section 6 bitmap indicator 7"},
        Malformed{"bitmap_254_first", [] { return message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(254)}); },
                  "Section 6 requests bitmap 254 without a previous bitmap"},
        Malformed{"bitmap_254_after_255",
                  [] {
                    // Three fields under one grid: the first brings a bitmap, the second has none,
                    // the third asks for the previous one. The refusal shows that indicator 255
                    // drops the remembered bitmap, so 254 does not reach back past a field without
                    // one.
                    return message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(0, Bytes{0xFF}), data8(), sec4(),
                                    sec5_simple({8}), sec6(255), data8(), sec4(), sec5_simple({8}), sec6(254), data8()});
                  },
                  "Section 6 requests bitmap 254 without a previous bitmap"},
        Malformed{"bitmap_254_other_grid",
                  [] {
                    // The second grid is again 4 by 2 and differs from grid8() in the ninth
                    // argument alone. The number of points still fits the bitmap, so comparing
                    // counts would not be enough to refuse the reuse.
                    return message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(0, Bytes{0xFF}), data8(),
                                    sec3_latlon(4, 2, 50, 0, 49, 3, 1, 1, 64), sec4(), sec5_simple({8}), sec6(254), data8()});
                  },
                  "Section 6 bitmap 254 crosses an incompatible Section 3 grid"},
        Malformed{"bitmap_padding_set",
                  [] {
                    // Ten points take two octets, which leaves 6 padding bits that must be zero.
                    // 0xC1 is 1100 0001: its top two bits are points 9 and 10, and its lowest bit
                    // is the padding bit that is set.
                    return message({sec1(), sec3_latlon(5, 2, 50, 0, 49, 4, 1, 1), sec4(), sec5_simple({10}),
                                    sec6(0, Bytes{0xFF, 0xC1}), sec7(Bytes(10, 0))});
                  },
                  "Section 6 bitmap has invalid length/padding (16 bits); Section 3 declares 10"},
        Malformed{"bitmap_too_long",
                  [] {
                    // The padding of 0xC0 is zero here, but a third octet follows. The bitmap has
                    // to be exactly as long as the points need, 2 octets for 10 points, even when
                    // the excess is zero.
                    return message({sec1(), sec3_latlon(5, 2, 50, 0, 49, 4, 1, 1), sec4(), sec5_simple({10}),
                                    sec6(0, Bytes{0xFF, 0xC0, 0}), sec7(Bytes(10, 0))});
                  },
                  "Section 6 bitmap has invalid length/padding (24 bits); Section 3 declares 10"},
        Malformed{"bitmap_count",
                  [] {
                    // 0xFE marks 7 points and 0x00 none, while Section 5 declares 8 values. Length
                    // and padding are right, so the case gets as far as the comparison of counts.
                    return message({sec1(), sec3_latlon(5, 2, 50, 0, 49, 4, 1, 1), sec4(), sec5_simple({8}),
                                    sec6(0, Bytes{0xFE, 0x00}), sec7(Bytes(8, 0))});
                  },
                  "Section 6 bitmap has 7 present cells; Section 5 declares 8 values"},
        Malformed{"zero_points", [] { return message({sec1(), sec3_latlon(4, 2, 50, 0, 49, 3, 1, 1, 0, 0), sec4(), sec5_simple({8}), sec6(255), data8()}); },
                  "Section 3 declares zero data points"},
        Malformed{"values_without_bitmap", [] { return message({sec1(), grid8(), sec4(), sec5_simple({7}), sec6(255), data8()}); },
                  "Section 5 declares 7 values without a bitmap; Section 3 declares 8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero octets hold no envelope that could be cut short, so the result is an empty list and not an
// error. The short_buffer case, with 19 octets, is refused.
TEST(Grib2Parser, EmptyBufferHasNoFields) {
  auto r = grib::parse_grib2_fields({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(Grib2Parser, MessagesAndFieldGroupsInFileOrder) {
  // Has 8 points like grid8(), so the same Sections 5 and 7 fit both grids. Its ni is 2 instead of
  // 4, which lets the rows below tell by ni which grid a field was given.
  const Bytes other_grid = sec3_latlon(2, 4, 10, 20, 7, 21, 1, 1);
  struct Row {
    const char* name;
    Bytes bytes;
    std::vector<uint32_t> ni_per_field;
  };
  // After Section 7 a message may go on with Section 4, keeping the grid in force, with a new
  // Section 3, which replaces it for the fields that follow, or with Section 2. The last row has a
  // local use section both before the grid and between two fields, the second one empty.
  const Row rows[] = {
      {"two messages", cat(valid(), message({sec1(), other_grid, sec4(), sec5_simple({8}), sec6(255), data8()})), {4, 2}},
      {"two fields, one grid",
       message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(255), data8(), sec4(), sec5_simple({8}), sec6(255), data8()}),
       {4, 4}},
      {"a new grid between fields",
       message({sec1(), grid8(), sec4(), sec5_simple({8}), sec6(255), data8(), other_grid, sec4(), sec5_simple({8}),
                sec6(255), data8()}),
       {4, 2}},
      {"local use sections",
       message({sec1(), section(2, Bytes{9}), grid8(), sec4(), sec5_simple({8}), sec6(255), data8(), section(2, Bytes{}),
                sec4(), sec5_simple({8}), sec6(255), data8()}),
       {4, 4}},
  };
  for (const Row& row : rows) {
    auto r = grib::parse_grib2_fields(row.bytes);
    ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().debug();
    ASSERT_EQ(r->size(), row.ni_per_field.size()) << row.name;
    for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i].grid.ni, row.ni_per_field[i]) << row.name;
    // The message-by-message parse must yield the same number of fields in the same order, as the
    // two results are matched by position.
    auto views = grib2_test::parse_views(row.bytes);
    ASSERT_TRUE(views.ok()) << row.name << ": " << views.error().debug();
    ASSERT_EQ(views->size(), row.ni_per_field.size()) << row.name;
    for (size_t i = 0; i < views->size(); ++i) EXPECT_EQ((*views)[i].grid.ni, row.ni_per_field[i]) << row.name;
  }
}

TEST(Grib2Parser, IdentificationAndSimplePackingMembers) {
  // The packing arguments are count, reference value, binary scale, decimal scale and bits per
  // value. Eight values of 12 bits make 96 bits, hence the 12 octets in Section 7. The time is the
  // last second of a leap day, which has to pass where the feb_31 and second_60 cases are refused.
  const Bytes m = message({sec1(2024, 2, 29, 23, 59, 59), grid8(), sec4(),
                           sec5_simple({8, 273.5f, -3, 2, 12}), sec6(255), sec7(Bytes(12, 0))},
                          /*discipline=*/10);
  auto r = grib::parse_grib2_fields(m);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  const grib::Grib2Field& f = (*r)[0];
  EXPECT_EQ(f.discipline, 10);
  // 98, like the table version and the shape of the earth below, is not passed in by this test: it
  // comes from the builder helpers, and a change to their defaults has to be repeated here.
  EXPECT_EQ(f.centre, 98);
  EXPECT_EQ(f.master_table_version, 2);
  EXPECT_EQ(f.reference_time, (grib::Grib2DateTime{2024, 2, 29, 23, 59, 59}));
  EXPECT_EQ(f.packing.reference_value, 273.5f);
  // GRIB2 stores negative scale factors as a sign bit and a magnitude. Read as two's complement,
  // the field would not give -3.
  EXPECT_EQ(f.packing.binary_scale, -3);
  EXPECT_EQ(f.packing.decimal_scale, 2);
  EXPECT_EQ(f.packing.bits_per_value, 12);
  EXPECT_EQ(f.data.size(), 12u);
  EXPECT_DOUBLE_EQ(f.grid.la1, 50);
  EXPECT_DOUBLE_EQ(f.grid.lo2, 3);
  EXPECT_EQ(f.grid.shape_of_earth, 6);
}

TEST(Grib2Parser, GridTemplatesFillTheirMembers) {
  // Basic angle 1 with 1000 subdivisions: angles in thousandths of a degree.
  Bytes t0 = sec3_latlon(4, 2, 0, 0, 0, 0, 0, 0);
  // Octets 39 to 42 hold the basic angle and 43 to 46 its subdivisions. Together they replace the
  // usual unit of a millionth of a degree, so the stored 45500 reads as 45500 * 1 / 1000 = 45.5
  // degrees and the increment 250 as 0.25.
  set_at(t0, 39, 1, 4);
  set_at(t0, 43, 1000, 4);
  set_at(t0, 47, 45500, 4);
  set_at(t0, 64, 250, 4);
  // Reduced Gaussian with its list of points per row.
  Bytes gg = blank_section(3, 72 + 2 * 3);
  // 9 is the sum of the rows set below, 2 + 3 + 4, so the declared points and the list agree.
  set_at(gg, 7, 9, 4);
  set_at(gg, 13, 40, 2);
  // All ones means missing: the rows differ in length, so there is no single Ni to state.
  set_at(gg, 31, 0xFFFFFFFFu, 4);
  set_at(gg, 35, 3, 4);
  set_at(gg, 68, 0, 4);
  // The list starts at octet 73, right behind the 72 octets of the template, with two octets per
  // row: octets 73, 75 and 77 receive 2, 3 and 4.
  for (unsigned j = 0; j < 3; ++j) set_at(gg, 73 + 2 * j, 2 + j, 2);
  Bytes gg_nolist = gg;
  // Leaves two octets after the template where three rows need six. The section length is
  // rewritten to match, so the section is consistent in itself and lacks nothing but a usable
  // list.
  gg_nolist.resize(74);
  set_at(gg_nolist, 1, 74, 4);
  Bytes unlisted = blank_section(3, 40);
  // A template number without a parser of its own. The section is still accepted, and ni and nj
  // are taken from octets 31 and 35, where the lat/lon templates keep them.
  set_at(unlisted, 13, 50, 2);
  set_at(unlisted, 31, 7, 4);
  set_at(unlisted, 35, 5, 4);
  // Checks that all four sections parse, because the results below are dereferenced without a
  // further check.
  for (const Bytes& g : {t0, gg, gg_nolist, unlisted}) {
    auto r = grib::detail::parse_grid_definition_section(g);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  auto a = grib::detail::parse_grid_definition_section(t0);
  EXPECT_DOUBLE_EQ(a->la1, 45.5);
  EXPECT_DOUBLE_EQ(a->di, 0.25);
  auto b = grib::detail::parse_grid_definition_section(gg);
  EXPECT_TRUE(b->reduced);
  ASSERT_TRUE(b->pl.has_value());
  EXPECT_EQ(*b->pl, (std::vector<uint32_t>{2, 3, 4}));
  auto c = grib::detail::parse_grid_definition_section(gg_nolist);
  // The grid still counts as reduced when the list cannot be read; the absent pl is what tells a
  // caller that the row lengths are unknown.
  EXPECT_TRUE(c->reduced);
  EXPECT_FALSE(c->pl.has_value());
  auto d = grib::detail::parse_grid_definition_section(unlisted);
  EXPECT_EQ(d->template_number, 50);
  EXPECT_EQ(d->ni, 7u);
  EXPECT_EQ(d->nj, 5u);
}

TEST(Grib2Parser, ProductTemplatesAndCoordinateTail) {
  // 4.0 with a scaled first surface (850 hPa as 85000 Pa), a missing second surface and two
  // coordinate values at the end.
  Bytes p0 = sec4(0, 34 + 8, 2);
  // The section has 34 fixed octets plus 2 * 4 for the coordinate values. set_at takes the octet
  // numbers of the product template: category at 10, parameter at 11, forecast time at 19, the
  // first surface from 23 and the second from 29.
  set_at(p0, 10, 3, 1);
  set_at(p0, 11, 5, 1);
  set_at(p0, 19, 6, 4);
  set_at(p0, 23, 100, 1);
  set_at(p0, 24, 0, 1);
  set_at(p0, 25, 85000, 4);
  set_at(p0, 29, 255, 1);
  // Scale factor and value are filled in on purpose behind the missing type 255. They would read
  // as 123.45 if used, whereas the expected second surface value is 0.
  set_at(p0, 30, 2, 1);
  set_at(p0, 31, 12345, 4);
  Bytes tail;
  put_f32(tail, 1.5f);
  put_f32(tail, -2.0f);
  // The coordinate values are the last 8 octets of the section, as big as two 32-bit floats. Both
  // 1.5 and -2.0 are exact in float and double, so the comparison below can be exact.
  std::copy(tail.begin(), tail.end(), p0.end() - 8);
  auto a = grib::detail::parse_product_definition(p0);
  ASSERT_TRUE(a.ok()) << a.error().debug();
  EXPECT_EQ(a->parameter_category, 3);
  EXPECT_EQ(a->parameter_number, 5);
  EXPECT_EQ(a->forecast_time, 6u);
  EXPECT_EQ(a->first_surface_type, 100);
  EXPECT_DOUBLE_EQ(a->first_surface_value, 85000);
  EXPECT_EQ(a->second_surface_type, 255);
  EXPECT_DOUBLE_EQ(a->second_surface_value, 0);
  EXPECT_EQ(a->coordinate_values, (std::vector<double>{1.5, -2.0}));

  // 4.8: end of the interval and the first time range.
  Bytes p8 = sec4(8, 58);
  // The end of the interval occupies octets 35 to 41: two for the year, then one each for month,
  // day, hour, minute and second. Minute and second are not set and are expected as 0.
  set_at(p8, 35, 2024, 2);
  set_at(p8, 37, 1, 1);
  set_at(p8, 38, 2, 1);
  set_at(p8, 39, 6, 1);
  // The number of time ranges must be at least 1; the template_4_8_zero_ranges case shows that 0
  // is refused.
  set_at(p8, 42, 1, 1);
  set_at(p8, 47, 1, 1);   // accumulation
  set_at(p8, 49, 1, 1);   // hours
  set_at(p8, 50, 6, 4);
  auto b = grib::detail::parse_product_definition(p8);
  ASSERT_TRUE(b.ok()) << b.error().debug();
  ASSERT_TRUE(b->interval_end.has_value());
  EXPECT_EQ(*b->interval_end, (grib::Grib2DateTime{2024, 1, 2, 6, 0, 0}));
  EXPECT_EQ(b->statistical_process, 1);
  EXPECT_EQ(b->time_range_length, 6u);
  // 4.8 of 30 octets keeps only the common members.
  auto c = grib::detail::parse_product_definition(sec4(8, 30));
  // A short 4.8 section succeeds and leaves the optional members empty, unlike template 4.0, which
  // is refused when it is cut at 33 octets. Callers have to test these members before reading
  // them.
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->interval_end.has_value());
  EXPECT_FALSE(c->statistical_process.has_value());
  // 4.1 ensemble members.
  Bytes p1 = sec4(1, 37);
  // Octet 35 is the ensemble type, which is set but not checked. Octets 36 and 37 hold the member
  // number and the ensemble size; 37 is also the last octet of the section, so the read goes right
  // up to its end.
  set_at(p1, 35, 3, 1);
  set_at(p1, 36, 7, 1);
  set_at(p1, 37, 51, 1);
  auto d = grib::detail::parse_product_definition(p1);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->perturbation_number, 7);
  EXPECT_EQ(d->ensemble_size, 51);
}

TEST(Grib2Parser, BitmapReuseUnderAnIdenticalGrid) {
  const Bytes bm{0xF0};  // 4 of 8 present
  // Section 3 is repeated octet for octet between the two fields. Restating the same grid keeps
  // the bitmap available for indicator 254, while the bitmap_254_other_grid case shows that a
  // changed one does not.
  const Bytes m = message({sec1(), grid8(), sec4(), sec5_simple({4}), sec6(0, bm), sec7(Bytes(4, 0)), grid8(), sec4(),
                           sec5_simple({4}), sec6(254), sec7(Bytes(4, 0))});
  auto r = grib::parse_grib2_fields(m);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  ASSERT_EQ(r->size(), 2u);
  ASSERT_TRUE((*r)[1].bitmap.has_value());
  EXPECT_EQ(*(*r)[1].bitmap, *(*r)[0].bitmap);
  // The bitmap is held unpacked, one entry per grid point: the single octet 0xF0 becomes 8
  // entries.
  EXPECT_EQ((*r)[1].bitmap->size(), 8u);
}

}  // namespace
