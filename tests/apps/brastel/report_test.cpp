// The report: exact bytes for one run, number forms, escaping, and that every report is JSON.
#include "apps/brastel/report.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace brastel {
namespace {

struct Fixture {
  Options options;
  Vtable vtable;
  ConversionState state;
  WriteList list;
  std::vector<const VtableField*> held;
  std::vector<RuleOutcome> outcomes;

  Fixture() {
    options.vtable = "/data/Vtable.GFS";
    options.date = "2024-01-01_00:00:00";
    options.out = "/tmp/FILE:2024-01-01_00";
    options.inputs = {"a.grb"};
    options.map_source = &KNOWN_MAP_SOURCES[0];
    // Six rows but five names, because TT has two, which is what the golden text's vtable_rows and
    // vtable_field_names expect. SOILHGT and LANDSEA have blank descriptions; LANDSEA gets no
    // record below, so only SOILHGT ends up among the held fields.
    auto parsed = parse_vtable_text(
        "11|100|*||TT|K|Temperature|\n"
        "11|105|2||TT|K|Temperature at 2 m|\n"
        "33|100|*||UU|m s-1|U|\n"
        "2|102|||PMSL|Pa|Sea-level pressure|\n"
        "7|1|||SOILHGT|m||\n"
        "81|1|||LANDSEA|proprtn||\n",
        "vt");
    vtable = std::move(parsed).value();
    state.grib_messages_read = 12;
    state.grib_messages_skipped = 2;
    state.grib_messages_matched = 6;
    state.isobaric_levels_dropped_above_pmin = 1;
    state.bitmap_masked_points = 3;
    // The level serves as the map key and again as the record's own level, so the three TT calls
    // make three entries. Six records go in; SOILHGT is held, which leaves the five of
    // records_written.
    auto add = [&](const char* name, float x) { state.records.insert(name, x, IntermediateRecord{name, {1, 2, 3, 4}, {}, x}); };
    add("TT", 50000);
    add("TT", 85000);
    add("TT", 200100);
    add("UU", 50000);
    add("PMSL", 201300);
    add("SOILHGT", 200100);
    list = build_write_list(state.records, vtable.fields);
    held = held_rows(vtable.fields, state.records);
    outcomes.push_back({"hgt_from_geopt", false, "no GEOPT level lacks an HGT", 0, ""});
    outcomes.push_back({"rh_over_ice_to_liquid", true, "NCEP GFS Analysis reports RH over ice", 24, "converted"});
  }
  std::string text() const { return report_text({options, vtable, state, list, held, outcomes}); }
};

TEST(Report, GoldenBytes) {
  const Fixture f;
  // The fields come out as PMSL, TT, UU although the fixture inserts TT first, so the list is
  // ordered by name and not by insertion. pmin_pa is 100 here without the fixture setting it: the
  // value is the default in Options.
  const std::string want =
      "{\n"
      "  \"schema\": \"tovra.zd-wps.brastel/v2\",\n"
      "  \"out\": \"/tmp/FILE:2024-01-01_00\",\n"
      "  \"format_version\": 5,\n"
      "  \"hdate\": \"2024-01-01_00:00:00\",\n"
      "  \"map_source\": {\n"
      "    \"label\": \"ncep-gfs\",\n"
      "    \"header_text\": \"NCEP GFS Analysis\",\n"
      "    \"grib1_earth_radius_km\": 6371.229\n"
      "  },\n"
      "  \"vtable\": \"/data/Vtable.GFS\",\n"
      "  \"vtable_rows\": 6,\n"
      "  \"vtable_field_names\": 5,\n"
      "  \"grib_messages_read\": 12,\n"
      "  \"grib_messages_skipped\": 2,\n"
      "  \"grib_messages_matched\": 6,\n"
      "  \"records_written\": 5,\n"
      "  \"records_held_blank_description\": 1,\n"
      "  \"pmin_pa\": 100,\n"
      "  \"isobaric_levels_dropped_above_pmin\": 1,\n"
      "  \"bitmap_masked_points\": 3,\n"
      "  \"masked_point_value\": -1e30,\n"
      "  \"rules\": [\n"
      "    {\"rule\": \"hgt_from_geopt\", \"applied\": false, \"basis\": \"no GEOPT level lacks an HGT\", \"points\": 0, \"detail\": \"\"},\n"
      "    {\"rule\": \"rh_over_ice_to_liquid\", \"applied\": true, \"basis\": \"NCEP GFS Analysis reports RH over ice\", \"points\": 24, \"detail\": \"converted\"}\n"
      "  ],\n"
      "  \"fields\": [\n"
      "    {\"field\": \"PMSL\", \"levels\": 1},\n"
      "    {\"field\": \"TT\", \"levels\": 3},\n"
      "    {\"field\": \"UU\", \"levels\": 1}\n"
      "  ],\n"
      "  \"fields_held\": [\n"
      "    {\"field\": \"SOILHGT\", \"reason\": \"the Vtable row has a blank Description column, so ungrib consumes it and does not publish it\"}\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(f.text(), want);
}

TEST(Report, NumberForms) {
  struct Case {
    double pmin;
    const char* text;
  };
  // These pin plain decimal notation: 1e-7 and 1e20 are written out in digits, and negative zero
  // keeps its sign.
  const Case cases[] = {{100.0, "100"}, {1e5, "100000"}, {0.5, "0.5"}, {-0.0, "-0"}, {1e-7, "0.0000001"},
                        {1e20, "100000000000000000000"}, {5000.25, "5000.25"}};
  for (const auto& c : cases) {
    Fixture f;
    f.options.pmin_pa = c.pmin;
    // The leading newline and the trailing comma anchor the match, so an expected 100 cannot be
    // satisfied by 100000.
    EXPECT_NE(f.text().find(std::string("\n  \"pmin_pa\": ") + c.text + ",\n"), std::string::npos) << c.text;
  }
  Fixture f;
  // The index picks the entry labelled ecmwf, so reordering KNOWN_MAP_SOURCES breaks the two
  // checks below.
  f.options.map_source = &KNOWN_MAP_SOURCES[3];
  EXPECT_NE(f.text().find("\n    \"grib1_earth_radius_km\": 6367.47\n"), std::string::npos);
  EXPECT_NE(f.text().find("\n    \"label\": \"ecmwf\",\n    \"header_text\": \"ECMWF\",\n"), std::string::npos);
}

TEST(Report, EmptyListsAndEntryCommas) {
  Fixture f;
  f.outcomes.clear();
  f.held.clear();
  const std::string t = f.text();
  EXPECT_NE(t.find("  \"rules\": [\n  ],\n"), std::string::npos);
  EXPECT_NE(t.find("  \"fields_held\": [\n  ]\n}\n"), std::string::npos);
}

// Runs the fixture script's JSON check on a report text.
void expect_valid_json(const std::string& text, const std::string& name) {
  const std::string path = std::string(::testing::TempDir()) + "brastel_report_" + name + ".json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the script opens it.
  std::ofstream(path, std::ios::binary) << text;
  const std::string cmd =
      std::string(TOVRA_PYTHON) + " " TOVRA_FIXTURE_DIR "/brastel_fixtures.py json " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << name << ": " << out << "\n" << text;
}

TEST(Report, EveryStringIsEscapedSoTheReportStaysJson) {
  Fixture f;
  // The byte 0xFF is not valid UTF-8 and must come out as the replacement character, the bytes EF
  // BF BD.
  f.options.out = "out \"quoted\" \\ back\xFF";
  f.options.vtable = "tab\there";
  f.options.date = "2024-01-01\n_00";
  auto parsed = parse_vtable_text(
      "11|100|*||T\"T\\\x01|K|Temperature|\n"
      "7|1|||H\"ELD|m||\n",
      "vt");
  ASSERT_TRUE(parsed.ok());
  f.vtable = std::move(parsed).value();
  f.state.records = RecordMap();
  f.state.records.insert("T\"T\\\x01", 50000, IntermediateRecord{"T\"T\\\x01", {1}, {}, 50000});
  f.state.records.insert("H\"ELD", 200100, IntermediateRecord{"H\"ELD", {1}, {}, 200100});
  f.list = build_write_list(f.state.records, f.vtable.fields);
  f.held = held_rows(f.vtable.fields, f.state.records);
  f.outcomes.push_back({"x", true, "basis \"q\"", 1, "line\nfeed"});
  const std::string t = f.text();
  EXPECT_NE(t.find("\"out\": \"out \\\"quoted\\\" \\\\ back\xEF\xBF\xBD\","), std::string::npos) << t;
  EXPECT_NE(t.find("\"vtable\": \"tab\\u0009here\","), std::string::npos) << t;
  EXPECT_NE(t.find("\"hdate\": \"2024-01-01\\u000a_00\","), std::string::npos) << t;
  EXPECT_NE(t.find("{\"field\": \"T\\\"T\\\\\\u0001\", \"levels\": 1}"), std::string::npos) << t;
  EXPECT_NE(t.find("{\"field\": \"H\\\"ELD\", \"reason\":"), std::string::npos) << t;
  expect_valid_json(t, "escaped");
  expect_valid_json(Fixture().text(), "golden");
}

}  // namespace
}  // namespace brastel
