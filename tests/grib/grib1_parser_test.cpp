// The GRIB1 scan and section parsers on built messages: every refusal, the skip-with-warning rule and the
// decoding of the fields that encoders seldom vary.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grib/grib1/parser.h"
#include "tests/grib/grib_test_util.h"

namespace grib {
namespace {

using grib_test::Grib1Builder;

// A valid 3 x 2 lat/lon message with six 8-bit values.
Grib1Builder good_builder() {
  Grib1Builder b;
  // Resulting layout: 8 octets of indicator, 28 of PDS, 32 of GDS, 17 of BDS (11 of header and 6
  // of data) and 4 of end marker, 89 in all. The arguments announce a GDS and no bit map.
  b.pds = Grib1Builder::make_pds(true, false);
  // Angles are given in thousandths of a degree: latitude 10 down to 9, longitude 20 to 22, both
  // in steps of 1.
  b.gds = Grib1Builder::make_latlon_gds(3, 2, 10000, 20000, 9000, 22000, 1000, 1000, 0);
  b.bds = Grib1Builder::make_bds({1, 2, 3, 4, 5, 6}, 8, 0, grib_test::kIbmZero);
  return b;
}

// Takes the first part by value and extends that copy, so the caller's vector stays as it was and
// calls can be nested to join several parts.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the whole warning line around a check's text. The offset is that of the message's "GRIB"
// in the entire input, not within the message.
std::string warning_at(uint64_t offset, const std::string& text) {
  return "Warning: failed to parse GRIB1 message at offset " + std::to_string(offset) + ": Parse error: " + text;
}

// The message is a function so that it is built inside the test loop. The text is only the check's
// own part; warning_at adds the rest.
struct BadCase {
  const char* name;
  std::function<std::vector<uint8_t>()> message;
  std::string text;
};

std::vector<BadCase> bad_cases() {
  // Follow from the 8-octet indicator, the 28-octet PDS and the 32-octet GDS. They hold only while
  // no bit map is added and the PDS keeps its length.
  const size_t pds_at = 8, gds_at = 36, bds_at = 68;  // section offsets in the good message
  // Changes octets after the build, so the total length and the other sections stay as they were.
  // This is the way to make a length field disagree with the data. The inner lambda copies `f`
  // because it outlives this call.
  const auto mutate = [](std::function<void(std::vector<uint8_t>&)> f) {
    return [f] {
      auto m = good_builder().build();
      f(m);
      return m;
    };
  };
  // Changes sections before the build, so the total length fits the new sizes. A section's own
  // length field is not updated by the builder, which is why these cases write it with put_u24.
  const auto built = [](std::function<void(Grib1Builder&)> f) {
    return [f] {
      auto b = good_builder();
      f(b);
      return b.build();
    };
  };
  // Each bad message is followed by a good one of the same 89 octets, so the check on a message
  // that claims too much sees 178 available.
  const auto total = good_builder().build().size();
  // Most lengths are one or a few octets below a limit. A total of 10 leaves 2 octets after the
  // indicator, too few for a PDS header. A BDS cut to 6 octets has only the 4 of the end marker
  // behind it, 10 where 11 are needed. A BDS length of 16 instead of 17 ends at 68 + 16 = 84, but
  // the end marker starts at 89 - 4 = 85. GDS octet 6, index 5, selects the template: 3 Lambert, 4
  // Gaussian, 5 polar stereographic.
  return {
      {"edition 2", mutate([](auto& m) { m[7] = 2; }), "Expected GRIB edition 1, found edition 2"},
      {"total beyond input", mutate([](auto& m) { grib_test::put_u24(m, 4, 0xFFFFFF); }),
       "GRIB1 message claims 16777215 bytes but only " + std::to_string(total * 2) + " available"},
      {"total below PDS header", mutate([](auto& m) { grib_test::put_u24(m, 4, 10); }),
       "Data too short for GRIB1 Product Definition Section header"},
      {"PDS of 27", mutate([=](auto& m) { grib_test::put_u24(m, pds_at, 27); }),
       "GRIB1 Product Definition Section is 27 bytes; need at least 28"},
      {"PDS beyond message", mutate([=](auto& m) { grib_test::put_u24(m, pds_at, 500); }),
       "PDS section length 500 exceeds the current GRIB1 message"},
      {"GDS header cut", built([](auto& b) { b.gds.reset(), b.bds.clear(); }),
       "Data too short for GRIB1 Grid Description Section header"},
      {"GDS of 5", mutate([=](auto& m) { grib_test::put_u24(m, gds_at, 5); }), "GDS section is 5 bytes; need at least 6"},
      {"GDS beyond message", mutate([=](auto& m) { grib_test::put_u24(m, gds_at, 400); }),
       "GDS section length 400 exceeds the current GRIB1 message"},
      {"lat/lon GDS of 31", built([](auto& b) { b.gds->pop_back(), grib_test::put_u24(*b.gds, 0, 31); }),
       "Data too short for lat/lon GDS template (need at least 32 section bytes)"},
      {"Gaussian GDS of 31", built([](auto& b) { (*b.gds)[5] = 4, b.gds->pop_back(), grib_test::put_u24(*b.gds, 0, 31); }),
       "Data too short for Gaussian GDS template (need at least 32 section bytes)"},
      {"Gaussian N=0", built([](auto& b) { (*b.gds)[5] = 4, (*b.gds)[25] = 0, (*b.gds)[26] = 0; }),
       "Gaussian GDS has N=0; at least one parallel per hemisphere is required"},
      {"Lambert GDS of 39", built([](auto& b) {
         (*b.gds)[5] = 3, b.gds->resize(39), grib_test::put_u24(*b.gds, 0, 39);
       }),
       "Data too short for Lambert conformal GDS (need 40 bytes)"},
      {"polar GDS of 27", built([](auto& b) { (*b.gds)[5] = 5, b.gds->resize(27), grib_test::put_u24(*b.gds, 0, 27); }),
       "Data too short for polar stereographic GDS (need 28 bytes)"},
      {"BMS header cut", built([](auto& b) { b.pds[7] |= 0x40, b.bds.clear(); }),
       "Data too short for GRIB1 Bit Map Section header"},
      {"BMS of 5", built([](auto& b) {
         // Setting 0x40 in PDS octet 8 announces the bit map; without it the parser would read
         // these octets as the BDS.
         b.pds[7] |= 0x40, b.bms = Grib1Builder::make_bms({true}), grib_test::put_u24(*b.bms, 0, 5);
       }),
       "BMS section is 5 bytes; need at least 6"},
      {"BMS beyond message", built([](auto& b) {
         b.pds[7] |= 0x40, b.bms = Grib1Builder::make_bms({true}), grib_test::put_u24(*b.bms, 0, 300);
       }),
       "BMS section length 300 exceeds the current GRIB1 message"},
      {"BDS header cut", built([](auto& b) { b.bds.resize(6); }), "Data too short for GRIB1 Binary Data Section header"},
      {"BDS of 10", mutate([=](auto& m) { grib_test::put_u24(m, bds_at, 10); }), "BDS section is 10 bytes; need at least 11"},
      {"BDS beyond message", mutate([=](auto& m) { grib_test::put_u24(m, bds_at, 200); }),
       "BDS section length 200 exceeds the current GRIB1 message"},
      {"BDS one octet short", mutate([=](auto& m) { grib_test::put_u24(m, bds_at, 16); }),
       "GRIB1 section lengths end at byte 84, but the message end marker must start at byte 85"},
      {"bad end marker", built([](auto& b) { b.end_marker = "7778"; }), "Missing GRIB1 end marker '7777' at offset 85"},
  };
}

// Each bad message costs only itself: the good message behind it is still found, and the warning names
// the bad one's offset and its check.
TEST(Grib1Parser, BadMessageIsSkippedWithItsWarning) {
  const auto good = good_builder().build();
  // Pins the size that the literal positions 84 and 85 in the expected texts depend on.
  ASSERT_EQ(good.size(), 89u);
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    const auto bad = c.message();
    // The bad message comes first, so finding the good one requires the scan to go on after a
    // failure.
    const auto file = cat(bad, good);
    std::vector<std::string> warnings;
    auto parsed = parse_grib1_messages(file, &warnings);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    ASSERT_EQ(parsed->size(), 1u);
    // Offsets count from the start of the input, so the good message starts where the bad one
    // ends.
    EXPECT_EQ(parsed->front().offset, bad.size());
    // Exactly one warning: resuming inside the bad message must not produce a second one from its
    // remaining octets.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], warning_at(0, c.text));
    // Alone, the same message leaves nothing: the warning, then the one failure of the whole call.
    warnings.clear();
    // Skipping messages is only a warning, but ending with none at all is an error of the call.
    auto alone = parse_grib1_messages(bad, &warnings);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().debug(), "Parse(\"No valid GRIB1 messages found in input\")");
    // The text is not compared here, since it can depend on the input size: with no message behind
    // it, the oversized one would report 89 octets available and not 178.
    EXPECT_LE(warnings.size(), 1u);
  }
}

TEST(Grib1Parser, ScanEdges) {
  const auto good = good_builder().build();
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    // Zero means that the whole call must fail; any other number is the count of parsed messages.
    size_t messages;
    std::vector<std::string> warnings;
  };
  // Seven octets, one fewer than the 8-octet indicator section needs.
  const std::vector<uint8_t> grib_tail = {'G', 'R', 'I', 'B', 0, 0, 9};
  // Contains no 'G', so the scan cannot mistake it for the start of a message.
  const std::vector<uint8_t> filler(5, 0xAA);
  // Short or unrelated input fails without a warning, since no message was attempted. In the
  // truncated case the second message starts at 89 and has 40 of its 89 octets, so the first one
  // is kept and the warning gives offset 89.
  const std::vector<Case> cases = {
      {"empty", {}, 0, {}},
      {"seven octets", {'G', 'R', 'I', 'B', 0, 0, 1}, 0, {}},
      {"no GRIB at all", std::vector<uint8_t>(100, 'x'), 0, {}},
      // After a valid message a "GRIB" within 8 octets of the end is never looked at ...
      {"GRIB tail after a message", cat(good, grib_tail), 1, {}},
      // ... but the byte-wise scan reports one it meets there.
      {"GRIB tail after filler", cat(filler, grib_tail), 0,
       {warning_at(5, "Data too short for GRIB1 indicator section")}},
      {"two messages with filler", cat(cat(cat(filler, good), filler), good), 2, {}},
      {"truncated last message", cat(good, std::vector<uint8_t>(good.begin(), good.begin() + 40)), 1,
       {warning_at(good.size(), "GRIB1 message claims 89 bytes but only 40 available")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto parsed = parse_grib1_messages(c.input, &warnings);
    if (c.messages == 0) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), "Parse error: No valid GRIB1 messages found in input");
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
      EXPECT_EQ(parsed->size(), c.messages);
    }
    // Compared for failing calls too, in number, text and order.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A message's failure resumes the scan 4 octets after its "GRIB"; when fewer than 12 octets follow that
// "GRIB", the scan stops after the warning.
TEST(Grib1Parser, ScanStopsAfterWarningNearTheEnd) {
  // Eleven octets keep the indicator whole, so the length of 89 can still be read and reported.
  // Only 7 octets follow its "GRIB", which ends the scan.
  auto bad = good_builder().build();
  bad.resize(11);
  std::vector<std::string> warnings;
  auto parsed = parse_grib1_messages(cat(good_builder().build(), bad), &warnings);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), 1u);
  EXPECT_EQ(warnings, (std::vector<std::string>{warning_at(89, "GRIB1 message claims 89 bytes but only 11 available")}));
}

// Uses the form that takes a callback instead of a vector. The bad messages lie at 0 and 178, on
// both sides of the good one at 89, so warnings must arrive from before and after a success. The
// sink copies each line into a string, because a string_view does not own its text.
TEST(Grib1Parser, WarningSinkSeesLinesInScanOrder) {
  auto bad = good_builder().build();
  bad[7] = 3;
  std::vector<std::string> seen;
  auto parsed = parse_grib1_messages(cat(cat(bad, good_builder().build()), bad),
                                     [&](std::string_view line) { seen.emplace_back(line); });
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], warning_at(0, "Expected GRIB edition 1, found edition 3"));
  EXPECT_EQ(seen[1], warning_at(178, "Expected GRIB edition 1, found edition 3"));
}

TEST(Grib1Parser, ProductDefinitionFieldsAndLocalExtension) {
  auto b = good_builder();
  // Decimal scale -3, parameter 52, level type 112 and a level whose two octets differ, so that
  // swapped octets would be noticed.
  b.pds = Grib1Builder::make_pds(true, false, -3, 52, 112, 0x0A14);
  // A centre's local extension: octets 29-52 stay in raw and the GDS follows them.
  for (uint8_t k = 0; k < 24; ++k) b.pds.push_back(k);
  // The builder does not adjust the section's length: 28 + 24 = 52 has to be written by hand, or
  // the parser would look for the GDS inside the extension.
  grib_test::put_u24(b.pds, 0, 52);
  auto parsed = parse_grib1_messages(b.build(), nullptr);
  ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
  const auto& pds = parsed->front().pds;
  EXPECT_EQ(pds.length, 52u);
  ASSERT_EQ(pds.raw.size(), 52u);
  // The last octet pushed was 23; finding it at index 51 shows that raw holds the section to its
  // end.
  EXPECT_EQ(pds.raw[51], 23);
  EXPECT_EQ(pds.table_version, 2);
  EXPECT_EQ(pds.centre, 7);
  EXPECT_EQ(pds.process, 96);
  EXPECT_EQ(pds.grid_id, 255);
  EXPECT_EQ(pds.parameter, 52);
  EXPECT_EQ(pds.level_type, 112);
  // The same two octets are offered in two forms: 0x0A14 as one number, and 10 and 20 separately,
  // for level types that describe a layer.
  EXPECT_EQ(pds.level, 0x0A14);
  EXPECT_EQ(pds.level_octets[0], 10);
  EXPECT_EQ(pds.level_octets[1], 20);
  // GRIB1 counts the year within the century, so 24 in century 21 is 2024.
  EXPECT_EQ(pds.year_of_century, 24);
  EXPECT_EQ(pds.month, 5);
  EXPECT_EQ(pds.day, 17);
  EXPECT_EQ(pds.hour, 6);
  EXPECT_EQ(pds.time_unit, 1);
  EXPECT_EQ(pds.century, 21);
  EXPECT_EQ(pds.decimal_scale, -3);
  // The GDS is found at 8 + 52 = 60, so its position follows the stated PDS length and not a fixed
  // 28.
  EXPECT_TRUE(parsed->front().gds.has_value());
}

TEST(Grib1Parser, SignMagnitudeFieldsTable) {
  struct Case {
    // Raw field values: angles in thousandths of a degree, so -120250 must come out as -120.25.
    int decimal, la1, lo1, la2, lo2;
    double la1_deg, lo1_deg, la2_deg, lo2_deg;
  };
  const Case cases[] = {
      {2, 45500, -120250, 45000, -119250, 45.5, -120.25, 45.0, -119.25},
      {-2, -1000, 359000, -2000, 360000, -1.0, 359.0, -2.0, 360.0},
      {0, 0, 0, -1000, 2000, 0.0, 0.0, -1.0, 2.0},
  };
  for (const auto& c : cases) {
    auto b = good_builder();
    b.pds = Grib1Builder::make_pds(true, false, c.decimal);
    b.gds = Grib1Builder::make_latlon_gds(3, 2, c.la1, c.lo1, c.la2, c.lo2, 1000, 1000, 0);
    // Binary scale -7 and reference -1.5 put negative values into the BDS as well, so each signed
    // field type is met in one message.
    b.bds = Grib1Builder::make_bds({1, 2, 3, 4, 5, 6}, 8, -7, grib_test::kIbmMinusOneAndHalf);
    auto parsed = parse_grib1_messages(b.build(), nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    const auto& m = parsed->front();
    EXPECT_EQ(m.pds.decimal_scale, c.decimal);
    EXPECT_EQ(m.bds.binary_scale, -7);
    // -1.5 has an exact form in both IBM and IEEE floating point, so equality is the right check.
    EXPECT_EQ(m.bds.reference_value, -1.5);
    const auto& g = std::get<Grib1LatLon>(m.gds->grid.value);
    EXPECT_EQ(g.la1, c.la1_deg);
    EXPECT_EQ(g.lo1, c.lo1_deg);
    EXPECT_EQ(g.la2, c.la2_deg);
    EXPECT_EQ(g.lo2, c.lo2_deg);
  }
  // A set sign bit with a zero magnitude is zero.
  const uint8_t minus_zero[2] = {0x80, 0x00};
  auto b = good_builder();
  // PDS octets 27 and 28 hold the decimal scale. Read as two's complement, 0x8000 would be -32768.
  b.pds[26] = minus_zero[0], b.pds[27] = minus_zero[1];
  auto parsed = parse_grib1_messages(b.build(), nullptr);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->front().pds.decimal_scale, 0);
}

// An IBM float has a sign bit, a 7-bit exponent e of 16 offset by 64, and a 24-bit fraction f, so
// its value is f * 2^(4e - 280). For 0xC276A000, e is 66 and the fraction 0.76A000 in hexadecimal,
// times 16^2, is 0x76.A = 118.625, with a minus sign. The last two cases are the largest value and
// the smallest one above zero.
TEST(Grib1Parser, IbmFloatTable) {
  struct Case {
    uint8_t o[4];
    double value;
    // Set only for the pattern with just the sign bit; a zero fraction under another exponent must
    // give plain zero.
    bool negative_zero;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0, false},
      {{0x80, 0, 0, 0}, 0.0, true},
      {{0x41, 0x00, 0x00, 0x00}, 0.0, false},
      {{0x41, 0x10, 0x00, 0x00}, 1.0, false},
      {{0xC1, 0x18, 0x00, 0x00}, -1.5, false},
      {{0x42, 0x64, 0x00, 0x00}, 100.0, false},
      {{0xC2, 0x76, 0xA0, 0x00}, -118.625, false},
      {{0x40, 0x80, 0x00, 0x00}, 0.5, false},
      {{0x45, 0x18, 0x6A, 0x00}, 100000.0, false},
      {{0x7F, 0xFF, 0xFF, 0xFF}, std::ldexp(16777215.0, 4 * 127 - 280), false},
      {{0x00, 0x00, 0x00, 0x01}, std::ldexp(1.0, -280), false},
  };
  for (const auto& c : cases) {
    const double v = detail::ibm_float(c.o);
    EXPECT_EQ(v, c.value) << int(c.o[0]) << " " << int(c.o[1]);
    // Needed beside the equality check, because -0.0 == 0.0 holds.
    EXPECT_EQ(std::signbit(v), c.negative_zero || c.value < 0);
  }
}

TEST(Grib1Parser, BitMapSectionVariants) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bms;
    // Counts octets of the bit map, not flags: six flags fit into one octet.
    size_t bits;
    uint16_t table_reference;
  };
  // Just the section header, with no flags after it.
  auto six = Grib1Builder::make_bms({});
  // A nonzero table reference names a predefined bit map, so `bits` must stay empty even though
  // this section carries an octet of flags.
  auto predefined = Grib1Builder::make_bms({true, false, true, true, true, true}, 5);
  const Case cases[] = {
      {"bitmap follows", Grib1Builder::make_bms({true, false, true, true, true, true}), 1, 0},
      {"exactly 6 octets", six, 0, 0},
      {"predefined bitmap", predefined, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good_builder();
    b.pds[7] |= 0x40;
    b.bms = c.bms;
    // Five values for six grid points, since one flag is false. The same data is used in the other
    // two variants and still parses, so the parser does not compare the counts.
    b.bds = Grib1Builder::make_bds({1, 2, 3, 4, 5}, 8, 0, grib_test::kIbmZero);
    auto parsed = parse_grib1_messages(b.build(), nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    const auto& bms = *parsed->front().bms;
    EXPECT_EQ(bms.bits.size(), c.bits);
    EXPECT_EQ(bms.length, c.bms.size());
    EXPECT_EQ(bms.table_reference, c.table_reference);
    // Section octet 4 gives the number of padding bits at the end of the bit map.
    EXPECT_EQ(bms.unused_bits, c.bms[3]);
  }
}

// Debug output lists the decoded fields by name, so one string comparison checks the octet
// position, sign and scale of each. The parser accepts these grids although the data section still
// holds six values: the 93 x 65 Lambert grid has 6045 points, and the two are not compared here.
TEST(Grib1Parser, GridTypesAndDebugForms) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> gds;
    std::string debug;
  };
  const auto lambert = [] {
    std::vector<uint8_t> g;
    grib_test::append_u24(g, 42);
    // NV, PV/PL and the representation type; the loop at the end expects 0 and 255 for the first
    // two in all the cases.
    g.insert(g.end(), {0, 255, 3});
    grib_test::append_u16(g, 93);
    grib_test::append_u16(g, 65);
    grib_test::append_sm24(g, 12190);
    grib_test::append_sm24(g, -133459);
    g.push_back(0x88);
    grib_test::append_sm24(g, -95000);
    // Dx and Dy are whole metres and are not divided by 1000 as the angles are.
    grib_test::append_sm24(g, 81271);
    grib_test::append_sm24(g, 81271);
    g.push_back(0);
    g.push_back(0x40);
    grib_test::append_sm24(g, 25000);
    grib_test::append_sm24(g, 25000);
    grib_test::append_sm24(g, -90000);
    grib_test::append_sm24(g, -1500);
    // Two padding octets bring the section to the 42 stated at its start; the fields themselves
    // end at 40.
    g.insert(g.end(), {0, 0});
    return g;
  };
  const auto polar = [] {
    std::vector<uint8_t> g;
    grib_test::append_u24(g, 32);
    g.insert(g.end(), {0, 255, 5});
    grib_test::append_u16(g, 2);
    grib_test::append_u16(g, 3);
    grib_test::append_sm24(g, -20826);
    grib_test::append_sm24(g, 145000);
    g.push_back(0x08);
    grib_test::append_sm24(g, -80000);
    grib_test::append_sm24(g, 190500);
    grib_test::append_sm24(g, -190500);  // sign-magnitude like every signed field
    g.push_back(0x80);
    g.push_back(0x40);
    // Four padding octets: the fields end at 28 and the stated length is 32.
    g.insert(g.end(), {0, 0, 0, 0});
    return g;
  };
  const auto gaussian = [] {
    // The Gaussian template has the same layout as lat/lon except that N takes the place of Dj, so
    // the lat/lon builder serves with 48 in that argument and type 4.
    auto g = Grib1Builder::make_latlon_gds(3, 2, 88572, 0, 85761, 360000, 65535, 48, 0x80, 4);
    return g;
  };
  // An increment of 65535, two octets of ones, means missing and is decoded as NaN. Type 1 is kept
  // as Unknown and is no parse error; it is refused only when coordinates are asked for.
  const std::vector<Case> cases = {
      {"lat/lon, Di and Dj missing", [] { return Grib1Builder::make_latlon_gds(3, 2, 10000, -20000, 9000, -18000, 65535, 65535, 0x40); },
       "LatLon { ni: 3, nj: 2, la1: 10.0, lo1: -20.0, la2: 9.0, lo2: -18.0, di: NaN, dj: NaN, scanning_mode: 64 }"},
      {"Gaussian", gaussian,
       "Gaussian { ni: 3, nj: 2, la1: 88.572, lo1: 0.0, la2: 85.761, lo2: 360.0, di: NaN, n: 48, scanning_mode: 128 }"},
      {"Lambert", lambert,
       "LambertConformal { nx: 93, ny: 65, la1: 12.19, lo1: -133.459, resolution_flags: 136, lov: -95.0, dx: 81271.0, "
       "dy: 81271.0, projection_center: 0, scanning_mode: 64, latin1: 25.0, latin2: 25.0, lat_sp: -90.0, lon_sp: -1.5 }"},
      {"polar", polar,
       "PolarStereographic { nx: 2, ny: 3, la1: -20.826, lo1: 145.0, resolution_flags: 8, lov: -80.0, dx: 190500.0, "
       "dy: -190500.0, projection_center: 128, scanning_mode: 64 }"},
      {"type 1", [] { return Grib1Builder::make_latlon_gds(3, 2, 0, 0, 0, 0, 0, 0, 0, 1); }, "Unknown(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good_builder();
    b.gds = c.gds();
    auto parsed = parse_grib1_messages(b.build(), nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    const auto& gds = *parsed->front().gds;
    EXPECT_EQ(gds.grid.debug(), c.debug);
    EXPECT_EQ(gds.raw.size(), gds.length);
    EXPECT_EQ(gds.data_representation_type, gds.raw[5]);
    EXPECT_EQ(gds.nv, 0);
    EXPECT_EQ(gds.pv_pl, 255);
  }
}

TEST(Grib1Parser, ReadU24) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  // Offset 1 is the last one at which three octets still fit into four, and the first octet is the
  // most significant.
  auto v = detail::read_u24(bytes, 1);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0x020304u);
  // Offset 2 is one too far and 4 is the end of the data. At the largest 64-bit offset, adding 3
  // wraps around to 2, so a plain `offset + 3 > size` test would let it pass; the error must still
  // be returned.
  for (uint64_t offset : {2ull, 4ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto e = detail::read_u24(bytes, offset);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(),
              "Parse error: read_u24: offset " + std::to_string(offset) + " + 3 > data length 4");
  }
}

}  // namespace
}  // namespace grib
