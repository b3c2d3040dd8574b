// The command line: option values, the order of the checks and the texts of every refusal.
#include "apps/brastel/options.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/brastel/map_source.h"
#include "apps/brastel/text.h"

namespace brastel {
namespace {

// Holds the command-line parser, the map source table and the text helpers to exact results. The
// expected texts are built up here from the label list, so that usage and refusals can be compared
// whole. parse_options gives either an error text or a variant holding Options or a HelpRequest,
// and the tests assert success before they take the variant apart. Most command lines come from
// full, which supplies the required options and leaves the inputs to the caller.
const std::string kLabels =
    "ncep-gfs (writes \"NCEP GFS Analysis\"), ncep-gefs (writes \"NCEP GEFS\"), ncep-cdas-cfsv2 (writes \"NCEP "
    "CDAS CFSV2\"), ecmwf (writes \"ECMWF\"), dwd (writes \"DWD Offenbach\")";
// These strings are initialized in the order they are defined, so each must stay below the ones it
// is built from.
const std::string kUsage =
    "usage: brastel --vtable VTABLE --date YYYY-MM-DD_HH:MM:SS --map-source LABEL --out OUTFILE [--pmin PA] "
    "GRIB [GRIB ...]\n--map-source is required; known labels: " +
    kLabels;
// Begins with a line break because it follows a complete sentence, both for a missing label and
// for an unknown one.
const std::string kLabelTail =
    "\nknown --map-source labels: " + kLabels +
    "\nThe label is not decoration: it selects the RH over-ice conversion, the masked-surface-field repair, the "
    "snow water equivalent and snow depth rules, the land-sea flag conversion and the GRIB1 earth radius.  "
    "Guessing it wrong produces a structurally perfect file with wrong numbers and an exit status of zero, so "
    "this tool has no default and no fallback.  A centre not on this list needs its rules read out of WPS's "
    "rrpr.F and added to KNOWN_MAP_SOURCES.";
const std::string kNoSource = "--map-source was not given, and this tool has no default source." + kLabelTail;

// The extra arguments go last, so an option repeated there overrides the one given here. There is
// no input among the defaults: full() alone is refused for that reason.
std::vector<std::string> full(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--vtable", "V", "--date", "2024-01-01_00:00:00", "--map-source", "ncep-gfs",
                                "--out", "O"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Options, LabelListAndUsageText) {
  EXPECT_EQ(known_labels_text(), kLabels);
  EXPECT_EQ(usage_text(), kUsage);
}

TEST(Options, MapSourceTableCarriesTheRadiiBitForBit) {
  // The rows are read by fixed index below, so a table of another size has to stop the test first.
  ASSERT_EQ(KNOWN_MAP_SOURCES.size(), 5u);
  // Bits are compared because nearby decimal texts can round to the same or to a neighbouring
  // float: 0x45C719D5 is about 6371.229 and 0x45C6FBC3 about 6367.470.
  EXPECT_EQ(std::bit_cast<uint32_t>(KNOWN_MAP_SOURCES[0].grib1_earth_radius_km), 0x45C719D5u);
  EXPECT_EQ(std::bit_cast<uint32_t>(KNOWN_MAP_SOURCES[3].grib1_earth_radius_km), 0x45C6FBC3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(KNOWN_MAP_SOURCES[4].grib1_earth_radius_km), 0x45C719D5u);
  // Flags of the table, row by row: rh_over_ice, masked, swe, landsea, twins, density.
  const bool flags[5][6] = {{1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 1},
                            {0, 0, 0, 1, 0, 0}};
  for (size_t k = 0; k < 5; ++k) {
    const auto& s = KNOWN_MAP_SOURCES[k];
    // Matched to the expected flags by position, so the order here must stay that of the columns
    // above.
    const bool got[6] = {s.rh_over_ice, s.masked_surface_fields, s.swe_doubling, s.landsea_fraction,
                         s.pressure_twins, s.snow_density};
    for (size_t f = 0; f < 6; ++f) EXPECT_EQ(got[f], flags[k][f]) << s.label << " flag " << f;
  }
}

TEST(Options, FindMapSourceTrimsAndIgnoresAsciiCase) {
  struct Case {
    std::string value;
    const char* label;  // null: refused
  };
  // Trimming covers more than ASCII: the third value has a no-break space before it and an
  // ideographic space after it, both in UTF-8. Only the ends are trimmed, so "ncep gfs" stays
  // unknown, and a part of a label such as "gfs" is not enough.
  const Case cases[] = {
      {"ecmwf", "ecmwf"},         {"  ECMWF \t", "ecmwf"}, {"\xC2\xA0Ncep-GFS\xE3\x80\x80", "ncep-gfs"},
      {"NCEP-CDAS-CFSV2", "ncep-cdas-cfsv2"}, {"dwd", "dwd"}, {"gfs", nullptr},
      {"ncep gfs", nullptr},      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_map_source(c.value);
    if (c.label) {
      ASSERT_TRUE(found.ok()) << c.value;
      EXPECT_EQ((*found)->label, c.label);
    } else {
      ASSERT_FALSE(found.ok()) << c.value;
    }
  }
  // The refusal quotes the value as given, before trimming, with the line break written as an
  // escape.
  auto refused = find_map_source(" gfs\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unknown --map-source \" gfs\\n\"." + kLabelTail);
}

TEST(Options, FullCommandLine) {
  // A lone "-" and the single-dash "-x" count as inputs, and inputs may stand before options; an
  // unknown argument with two dashes is refused instead.
  auto parsed = parse_options(full({"a.grb", "-", "-x", "b.grb", "--pmin", "5000"}));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& o = std::get<Options>(*parsed);
  EXPECT_EQ(o.vtable, "V");
  EXPECT_EQ(o.date, "2024-01-01_00:00:00");
  EXPECT_EQ(o.out, "O");
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.grb", "-", "-x", "b.grb"}));
  // Compares addresses: the result points into the table itself, not at a copy of the row.
  EXPECT_EQ(o.map_source, &KNOWN_MAP_SOURCES[0]);
  EXPECT_EQ(o.pmin_pa, 5000.0);
}

TEST(Options, ValuesAreTakenWhateverTheyLookLikeAndTheLaterWins) {
  // An option takes the next argument as its value even when that looks like an option, so here
  // --out consumes "--pmin".
  auto parsed = parse_options({"--out", "--pmin", "--vtable", "first", "--vtable", "second", "--date", "any text",
                               "--map-source", "dwd", "in"});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& o = std::get<Options>(*parsed);
  EXPECT_EQ(o.out, "--pmin");
  EXPECT_EQ(o.vtable, "second");
  EXPECT_EQ(o.date, "any text");
  // The default, since "--pmin" was used up as the value of --out.
  EXPECT_EQ(o.pmin_pa, 100.0);
  EXPECT_EQ(o.map_source->label, "dwd");
}

TEST(Options, PminLiterals) {
  struct Case {
    const char* text;
    double value;
  };
  // The literals are decimal throughout: "007" is 7, and a digit is needed on only one side of the
  // point.
  const Case cases[] = {{"5000", 5000.0}, {"+1e5", 100000.0}, {"0.5", 0.5}, {".5", 0.5}, {"5.", 5.0},
                        {"-0", -0.0},     {"1E-3", 0.001},      {"007", 7.0}};
  for (const auto& c : cases) {
    auto parsed = parse_options(full({"--pmin", c.text, "in"}));
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    const double got = std::get<Options>(*parsed).pmin_pa;
    EXPECT_EQ(got, c.value) << c.text;
    // 0.0 == -0.0 holds, so only the sign bit shows that "-0" kept its sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
  }
}

TEST(Options, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases also fix which fault is reported when there are several. A missing or unknown map
  // source comes before other missing options, as in {"--vtable", "V", "in"}, which lacks a date
  // and an output as well. Next come missing options, with the usage text alone, and missing
  // inputs are named only once the required options are there. "1e999" is a well-formed literal
  // that overflows to infinity, so it gets the finite-number refusal and not the one for junk.
  const Case cases[] = {
      {full({"--pmin", "50hPa", "in"}), "--pmin wants pascals, not \"50hPa\""},
      {full({"--pmin", " 5", "in"}), "--pmin wants pascals, not \" 5\""},
      {full({"--pmin", "0x10", "in"}), "--pmin wants pascals, not \"0x10\""},
      {full({"--pmin", ".", "in"}), "--pmin wants pascals, not \".\""},
      {full({"--pmin", "1e", "in"}), "--pmin wants pascals, not \"1e\""},
      {full({"--pmin", "a\"b\\\t\n", "in"}), "--pmin wants pascals, not \"a\\\"b\\\\\\t\\n\""},
      // Infinity and NaN are decimal literals, but the report carries --pmin as a JSON number.
      {full({"--pmin", "nan", "in"}), "--pmin wants a finite number of pascals, not \"nan\""},
      {full({"--pmin", "-Infinity", "in"}), "--pmin wants a finite number of pascals, not \"-Infinity\""},
      {full({"--pmin", "1e999", "in"}), "--pmin wants a finite number of pascals, not \"1e999\""},
      {full({"--bogus", "in"}), "unknown option --bogus\n" + kUsage},
      {full({"--", "in"}), "unknown option --\n" + kUsage},
      {full({"--out"}), kUsage},
      {{"--vtable", "V", "in"}, kNoSource},
      {{}, kNoSource},
      {{"--map-source", "gfs"}, "unknown --map-source \"gfs\"." + kLabelTail},
      {{"--map-source", "ecmwf", "in"}, kUsage},
      {{"--map-source", "ecmwf", "--vtable", "V", "--date", "D", "in"}, kUsage},
      {full(), "no GRIB inputs given\n" + kUsage},
      {full({"--date", "bad\xFF", "in"}), "--date wants UTF-8 text, not \"bad\\x{ff}\""},
      // An unknown option before the help request is examined first.
      {{"--bogus", "-h"}, "unknown option --bogus\n" + kUsage},
      {{"--pmin", "junk", "-h"}, "--pmin wants pascals, not \"junk\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed.ok()) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(Options, HelpStopsAtOnce) {
  // Arguments are taken from left to right and help ends the parse: the "--bogus" after "-h" and
  // the final "--out" without a value are never reached. Help needs no map source either.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, full({"-h"}), {"-h", "--bogus"}, {"--vtable", "V", "--help", "--out"}};
  for (size_t k = 0; k < cases.size(); ++k) {
    auto parsed = parse_options(cases[k]);
    ASSERT_TRUE(parsed.ok()) << k;
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parsed)) << k;
  }
  // As a value, -h is just a value.
  auto parsed = parse_options(full({"--out", "-h", "in"}));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<Options>(*parsed).out, "-h");
}

TEST(Text, WhiteSpaceTrim) {
  struct Case {
    std::string in, out;
  };
  // Whole code points are trimmed, not bytes: U+200B shares its first two bytes with the spaces
  // U+2000 to U+200A and still has to stay.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xA0x", "\xA0x"},  // a lone continuation byte is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, JsonEscapeAndPathDisplay) {
  EXPECT_EQ(json_escape("plain/path-1.0"), "plain/path-1.0");
  EXPECT_EQ(json_escape("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(json_escape(std::string("\n\t\x01\x1f", 4) + std::string(1, '\0')), "\\u000a\\u0009\\u0001\\u001f\\u0000");
  // Valid UTF-8 and the byte 0x7f pass through unescaped.
  EXPECT_EQ(json_escape("caf\xC3\xA9 \x7f"), "caf\xC3\xA9 \x7f");
  // A byte that is not UTF-8 becomes U+FFFD, EF BF BD in UTF-8. The literals are split before "b"
  // because it is a hex digit and would otherwise join the escape.
  EXPECT_EQ(display_path("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace brastel
