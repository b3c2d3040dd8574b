// The map-source rules seen from outside: brastel runs on GRIB files written by ecCodes, once per known map
// source, and the test reads the intermediate file and the report's rule lines.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/apps/brastel/rules_test_support.h"
#include "tests/support/files.h"

namespace brastel {
namespace {

using namespace rules_testing;

// Runs the brastel program on small generated GRIB files and checks both the records it writes and
// the rule lines of its report. kMessages is the one source of input values: manifest_text turns
// it into a manifest, and fixture_dir has a Python generator build the GRIB files from that.
// run_brastel then starts the program for one map source, collects its standard output as the
// report and parses the output file through read_intermediate. The tests compare the records with
// the input arrays or with results from oracle, and the report with lines built by expected_lines.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();  // a point the bitmap marks absent
constexpr float kGfsFill = 9.999e20f;  // what the 2017 GFS writes at masked soil and snow points
constexpr float kLevel500 = 50000.0f;
constexpr float kLevel850 = 85000.0f;

// ---------------------------------------------------------------------------------------------------------
// Inputs: every message on the same 3 x 2 grid, 50N to 49N, 10E to 12E, rows north to south.

struct Message {
  std::string file;  // file name inside the fixture folder
  int edition;
  std::string keys;  // ecCodes keys, "key=value;..."
  std::vector<float> values;
};

const std::string kIsobaric500 = "typeOfFirstFixedSurface=100;scaleFactorOfFirstFixedSurface=0;"
                                 "scaledValueOfFirstFixedSurface=50000";
const std::string kIsobaric850 = "typeOfFirstFixedSurface=100;scaleFactorOfFirstFixedSurface=0;"
                                 "scaledValueOfFirstFixedSurface=85000";
const std::string kAt2m = "typeOfFirstFixedSurface=103;scaleFactorOfFirstFixedSurface=0;"
                          "scaledValueOfFirstFixedSurface=2";
// A GRIB2 surface value is the scaled value times ten to the minus scale factor. Factor 1 with
// value 1 is 0.1 m, so this layer runs from 0 to 0.1 m and the next one from 0.1 to 0.4 m.
const std::string kSoil0To10 = "typeOfFirstFixedSurface=106;typeOfSecondFixedSurface=106;"
                               "scaleFactorOfFirstFixedSurface=0;scaledValueOfFirstFixedSurface=0;"
                               "scaleFactorOfSecondFixedSurface=1;scaledValueOfSecondFixedSurface=1";
const std::string kSoil10To40 = "typeOfFirstFixedSurface=106;typeOfSecondFixedSurface=106;"
                                "scaleFactorOfFirstFixedSurface=1;scaledValueOfFirstFixedSurface=1;"
                                "scaleFactorOfSecondFixedSurface=1;scaledValueOfSecondFixedSurface=4";
const std::string kGround = "typeOfFirstFixedSurface=1";

std::string param(int discipline, int category, int number) {
  return fmt::format("discipline={};parameterCategory={};parameterNumber={};", discipline, category, number);
}

// The values sit on the edges of the ice conversion: 253.15 and 253.16 K around -20 C, 273.15 K,
// which still counts as converted, and 273.16 K, which does not.
const std::vector<float> kTT500 = {240.0f, 253.15f, 253.16f, 263.15f, 273.15f, 273.16f};
const std::vector<float> kRH500 = {50.0f, 60.0f, 70.0f, 80.0f, 90.0f, 100.0f};
const std::vector<float> kTT850 = {250.0f, 260.0f, 270.5f, 272.0f, 280.0f, 300.0f};
const std::vector<float> kRH850 = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f};
const std::vector<float> kGeopt500 = {55000.0f, 55100.0f, 55200.0f, 55300.0f, 55400.0f, 55500.5f};
const std::vector<float> kGeopt850 = {14000.0f, 14100.0f, 14200.0f, 14300.0f, 14400.0f, 14500.0f};
// These are not kGeopt850 / 9.81, which would give about 1427 at the first point instead of 1400,
// so a derived HGT cannot pass for the decoded one.
const std::vector<float> kHgt850 = {1400.0f, 1401.0f, 1402.0f, 1403.0f, 1404.0f, 1405.0f};
const std::vector<float> kTT2m = {300.0f, 290.0f, 280.0f, 270.0f, 260.0f, 250.0f};
// The first dew point equals the 300 K temperature and gives 100 percent. The third, 281 K over
// 280 K, gives more than 100 percent and so shows whether the result is clamped.
const std::vector<float> kDewpt2m = {300.0f, 285.0f, 281.0f, 260.0f, 255.0f, 240.0f};
// The fill is at the second point and the absent point is the fifth. kSM000010 has its fill at the
// third point instead, so a repair that reused one field's mask for the other would show.
const std::vector<float> kST000010 = {280.0f, kGfsFill, 285.0f, 290.0f, kNaN, 275.0f};
// 0.5 lies above the 0.468 limit and must be clipped; 0.468 itself lies on the limit and is not
// counted as clipped.
const std::vector<float> kSM000010 = {0.2f, 0.5f, kGfsFill, 0.468f, kNaN, 0.3f};
const std::vector<float> kSoilw1040 = {30.0f, 60.0f, kNaN, 90.0f, 15.0f, 0.0f};
const std::vector<float> kSoilgeo = {0.0f, 981.0f, 1962.0f, 100.0f, 200.0f, 300.0f};
const std::vector<float> kSnow = {0.0f, 10.0f, kGfsFill, 2.5f, 0.0f, 40.0f};
const std::vector<float> kSnowDen = {100.0f, 200.0f, 250.0f, 300.0f, 150.0f, 350.0f};
const std::vector<float> kLandsea = {0.0f, 0.3f, 0.5f, 0.7f, 1.0f, 0.9f};
const std::vector<float> kPmaxw = {25000.0f, 25100.0f, 25200.0f, 25300.0f, 25400.0f, 25500.0f};
const std::vector<float> kPtrop = {10000.0f, 11000.0f, 12000.0f, 13000.0f, 14000.0f, 15000.0f};
const std::vector<float> kSnowEc = {0.0f, 0.01f, 0.002f, 0.5f, 0.123f, 1.0f};
const std::vector<float> kUU = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};

// GEOPT is present at 500 and 850 hPa, but HGT only at 850 hPa and in a file of its own. Runs that
// include hgt850.grib1 therefore derive HGT on one level, and a run on pressure.grib2 alone
// derives it on two. The strings and vectors used here must stay defined above this table, because
// objects in one source file are initialised in order of definition.
const std::vector<Message> kMessages = {
    {"pressure.grib2", 2, param(0, 0, 0) + kIsobaric500, kTT500},
    {"pressure.grib2", 2, param(0, 1, 1) + kIsobaric500, kRH500},
    {"pressure.grib2", 2, param(0, 0, 0) + kIsobaric850, kTT850},
    {"pressure.grib2", 2, param(0, 1, 1) + kIsobaric850, kRH850},
    {"pressure.grib2", 2, param(0, 3, 4) + kIsobaric500, kGeopt500},
    {"pressure.grib2", 2, param(0, 3, 4) + kIsobaric850, kGeopt850},
    {"hgt850.grib1", 1, "indicatorOfParameter=7;indicatorOfTypeOfLevel=100;level=850", kHgt850},
    {"surface.grib2", 2, param(0, 0, 0) + kAt2m, kTT2m},
    {"surface.grib2", 2, param(0, 0, 6) + kAt2m, kDewpt2m},
    {"surface.grib2", 2, param(2, 3, 18) + kSoil0To10, kST000010},
    {"surface.grib2", 2, param(2, 0, 192) + kSoil0To10, kSM000010},
    {"surface.grib2", 2, param(0, 3, 4) + kGround, kSoilgeo},
    {"surface.grib2", 2, param(0, 1, 13) + kGround, kSnow},
    {"surface.grib2", 2, param(0, 1, 61) + kGround, kSnowDen},
    {"surface.grib2", 2, param(2, 0, 0) + kGround, kLandsea},
    {"surface.grib2", 2, param(0, 3, 0) + "typeOfFirstFixedSurface=6", kPmaxw},
    {"surface.grib2", 2, param(0, 3, 0) + "typeOfFirstFixedSurface=7", kPtrop},
    {"soilw.grib2", 2, param(2, 3, 20) + kSoil10To40, kSoilw1040},
    {"snowec.grib2", 2, param(0, 1, 60) + kGround, kSnowEc},
    {"bare.grib2", 2, param(0, 2, 2) + kIsobaric500, kUU},
};

// Writes one line per message: path, edition, keys and values, separated by tabs. dir is a
// parameter because fixture_dir needs two texts, one with an empty dir for the cache key and one
// with the scratch path for the generator.
std::string manifest_text(const std::string& dir) {
  std::string text;
  for (const Message& m : kMessages) {
    std::string values;
    for (float v : m.values) values += (values.empty() ? "" : " ") + (std::isnan(v) ? std::string("missing") : bits(v));
    text += fmt::format("{}/{}\t{}\t{}\t{}\n", dir, m.file, m.edition, m.keys, values);
  }
  return text;
}

using tovra_test::slurp;

// The inputs are written once per manifest and generator version, and shared by the test processes that ctest
// runs side by side: each writes into its own folder and the first to finish renames it into place.
const std::string& fixture_dir() {
  static const std::string dir = [] {
    const std::string generator = std::string(TOVRA_FIXTURE_DIR) + "/brastel_rules_gribs.py";
    const std::string root = std::string(TOVRA_BINARY_DIR) + "/tests/brastel_rules_e2e";
    // The results are ignored because the folders may exist already; if one cannot be made,
    // mkdtemp below fails and reports it.
    mkdir((std::string(TOVRA_BINARY_DIR) + "/tests").c_str(), 0777);
    mkdir(root.c_str(), 0777);
    // The key hashes the manifest with an empty dir, so the random scratch name does not enter it,
    // together with the generator's source. Editing a message or the generator gives a new key and
    // thus a new folder.
    const size_t key = std::hash<std::string>{}(manifest_text("") + slurp(generator));
    const std::string final_dir = fmt::format("{}/{:016x}", root, key);
    struct stat st;
    if (stat((final_dir + "/done").c_str(), &st) == 0) return final_dir;
    // mkdtemp replaces the six X characters in place, so scratch needs a writable buffer. The
    // folder lies under root like final_dir, which keeps both on one file system, as rename
    // requires.
    std::string scratch = root + "/tmp.XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return final_dir;
    }
    std::ofstream(scratch + "/manifest.txt") << manifest_text(scratch);
    const std::string command = fmt::format("{} {} {}/manifest.txt", TOVRA_PYTHON, generator, scratch);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ofstream(scratch + "/done") << "ok\n";
    // rename cannot replace a directory that has files in it, so a process that finishes second
    // gets an error here and keeps the first one's folder.
    if (rename(scratch.c_str(), final_dir.c_str()) != 0) {
      // Another process got there first: its folder holds the same files.
      std::system(fmt::format("rm -rf '{}'", scratch).c_str());
    }
    return final_dir;
  }();
  return dir;
}

// ---------------------------------------------------------------------------------------------------------
// Running brastel and reading what it wrote.

struct Written {
  std::string field;
  std::string map_source;
  float xlvl = 0;
  int32_t nx = 0, ny = 0;
  float startlat = 0, startlon = 0, deltalat = 0, deltalon = 0, earth_radius = 0;
  std::vector<float> slab;
};

// Reads a big-endian word. The cast to uint8_t comes first because char may be signed, and a byte
// such as 0xFF would otherwise be widened to 0xFFFFFFFF and spoil the bytes above it. There is no
// bounds check, so at + 4 must not exceed the string's size.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
float bef(const std::string& b, size_t at) { return std::bit_cast<float>(be32(b, at)); }
// Fixed-width text is padded with blanks on the right. These are dropped so that the result
// compares equal to a plain name such as TT.
std::string text_item(const std::string& b, size_t at, size_t width) {
  std::string s = b.substr(at, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Reads the Fortran sequential records of a WPS intermediate file, five per field.
std::vector<Written> read_intermediate(const std::string& path) {
  const std::string bytes = slurp(path);
  std::vector<std::string> records;
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    // A record is its length, its bytes and the same length again. A payload of 28 bytes thus
    // takes 36, which is the step of 8 + n at the loop's end.
    const uint32_t n = be32(bytes, pos);
    if (pos + 8 + n > bytes.size() || be32(bytes, pos + 4 + n) != n) {
      ADD_FAILURE() << "broken record marker at byte " << pos;
      return {};
    }
    records.push_back(bytes.substr(pos + 4, n));
    pos += 8 + n;
  }
  // A tail of one to three bytes ends the loop without an error, and this check catches it.
  EXPECT_EQ(pos, bytes.size());
  EXPECT_EQ(records.size() % 5, 0u);
  std::vector<Written> out;
  for (size_t r = 0; r + 5 <= records.size(); r += 5) {
    const std::string& head = records[r + 1];
    const std::string& loc = records[r + 2];
    // The sizes are checked before the fixed offsets below are used. The header's 156 bytes end in
    // level, nx, ny and projection at 140, 144, 148 and 152; the location's 28 are an 8-byte start
    // code and five floats.
    if (be32(records[r], 0) != 5 || head.size() != 156 || loc.size() != 28) {
      ADD_FAILURE() << "unexpected record layout at field " << r / 5;
      return out;
    }
    Written w;
    w.map_source = text_item(head, 28, 32);
    w.field = text_item(head, 60, 9);
    w.xlvl = bef(head, 140);
    w.nx = static_cast<int32_t>(be32(head, 144));
    w.ny = static_cast<int32_t>(be32(head, 148));
    w.startlat = bef(loc, 8);
    w.startlon = bef(loc, 12);
    w.deltalat = bef(loc, 16);
    w.deltalon = bef(loc, 20);
    w.earth_radius = bef(loc, 24);
    const std::string& slab = records[r + 4];
    for (size_t k = 0; k + 4 <= slab.size(); k += 4) w.slab.push_back(bef(slab, k));
    out.push_back(std::move(w));
  }
  return out;
}

struct RunResult {
  int status = -1;
  std::string report;
  std::vector<Written> records;
};

RunResult run_brastel(const std::string& label, const std::vector<std::string>& inputs) {
  const std::string dir = fixture_dir();
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it. Each
  // run has its own folder, so tests running side by side do not overwrite one another's output.
  char out_dir[] = "/tmp/brastel_rules_e2e_XXXXXX";
  EXPECT_NE(mkdtemp(out_dir), nullptr);
  const std::string out = std::string(out_dir) + "/FILE:2024-01-15_00";
  std::string command = fmt::format("{} --vtable {}/brastel_rules_Vtable --date 2024-01-15_00:00:00 "
                                    "--map-source {} --out '{}'",
                                    TOVRA_BRASTEL_PROGRAM, TOVRA_FIXTURE_DIR, label, out);
  for (const std::string& input : inputs) command += fmt::format(" {}/{}", dir, input);
  // Standard error goes to a file of its own. Standard output stays on the pipe, so diagnostics
  // cannot mix with the report text.
  command += fmt::format(" 2>{}/stderr", out_dir);
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.report.append(buffer, n);
  // The pipe has been read to its end before this wait; waiting first could block for good once a
  // long report filled the pipe.
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  EXPECT_EQ(result.status, 0) << command << "\n" << slurp(std::string(out_dir) + "/stderr");
  // The output is parsed before the folder is removed below, and only after success, so a failed
  // run has no records.
  if (result.status == 0) result.records = read_intermediate(out);
  std::system(fmt::format("rm -rf '{}'", out_dir).c_str());
  return result;
}

// The report's rule lines, exactly as they must read.
std::vector<std::string> rule_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // The line must match in full, indentation included. If the heading's form changes, the result
    // is empty and the comparisons fail.
    if (line == "  \"rules\": [") {
      inside = true;
    } else if (inside && line.rfind("  ]", 0) == 0) {
      // Two spaces and a bracket close the list; the rule lines are indented by four and do not
      // match.
      break;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// One rule outcome as the report should show it. points and detail are part of the comparison, so
// a change in wording fails a test as much as a wrong number.
struct Expected {
  std::string rule;
  bool applied;
  std::string basis;
  uint64_t points;
  std::string detail;
};

std::vector<std::string> expected_lines(const std::vector<Expected>& outcomes) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Expected& o = outcomes[i];
    // Doubled braces are fmt's way to print one brace. basis and detail are inserted without
    // escaping, so they must not contain quotes, backslashes or control characters. The comma
    // follows each entry but the last, which is why a test that checks a single line from the
    // middle of the list passes two entries and takes the first.
    lines.push_back(fmt::format("    {{\"rule\": \"{}\", \"applied\": {}, \"basis\": \"{}\", \"points\": {}, "
                                "\"detail\": \"{}\"}}{}",
                                o.rule, o.applied ? "true" : "false", o.basis, o.points, o.detail,
                                i + 1 < outcomes.size() ? "," : ""));
  }
  return lines;
}

// Returns the first match, or null. The pointer refers into run.records and is good only while run
// lives. Levels are compared with ==, so the caller must pass the exact stored float.
const Written* find_written(const RunResult& run, const std::string& field, float xlvl) {
  for (const Written& w : run.records) {
    if (w.field == field && w.xlvl == xlvl) return &w;
  }
  return nullptr;
}

// The written slab of (field, level) against the expected values; an expected NaN stands for the fill.
void expect_written(const RunResult& run, const std::string& field, float xlvl, const std::vector<float>& want) {
  SCOPED_TRACE(fmt::format("{} at {}", field, xlvl));
  const Written* w = find_written(run, field, xlvl);
  ASSERT_NE(w, nullptr) << "not written";
  EXPECT_EQ(w->nx, 3);
  EXPECT_EQ(w->ny, 2);
  EXPECT_EQ(w->startlat, 50.0f);
  EXPECT_EQ(w->startlon, 10.0f);
  EXPECT_EQ(w->deltalat, -1.0f);
  EXPECT_EQ(w->deltalon, 1.0f);
  ASSERT_EQ(w->slab.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // A NaN in want is swapped for kMaskedValue, which is what the file holds at an absent point.
    // Callers can thus pass an input array with its gaps unchanged.
    EXPECT_TRUE(same_float(std::isnan(want[i]) ? kMaskedValue : want[i], w->slab[i])) << "point " << i;
  }
}

// Element-wise reference results; a NaN operand (an absent point) gives NaN, i.e. the fill.
std::vector<float> reference(const char* op, const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<OracleCase> cases;
  for (size_t i = 0; i < a.size(); ++i) cases.push_back({op, {a[i], b[i]}});
  const auto results = oracle(cases);
  std::vector<float> out;
  // Where the oracle gives no value, the right operand is kept. For rh_ice that is the RH itself,
  // so a point the conversion does not touch is expected unchanged.
  for (size_t i = 0; i < a.size(); ++i) out.push_back(results[i].value_or(b[i]));
  return out;
}
std::vector<float> constant(float v) { return std::vector<float>(6, v); }

size_t count_if_float(const std::vector<float>& v, const std::function<bool(float)>& pred) {
  size_t n = 0;
  for (float x : v) n += pred(x) ? 1 : 0;
  return n;
}

// snowec.grib2 is left out, because with it SNOW would be overwritten from SNOW_EC; the ECMWF test
// adds it.
const std::vector<std::string> kFullInputs = {"pressure.grib2", "hgt850.grib1", "surface.grib2", "soilw.grib2"};

// The outcomes that the full inputs give whatever the map source, for the always-on rules 1, 3, 5 and 6.
Expected hgt_applied() {
  return {"hgt_from_geopt", true, "GEOPT present without HGT (not source-gated)", 6, "HGT = GEOPT / 9.81 on 1 levels"};
}
Expected surface_rh_applied() {
  return {"surface_rh_from_dewpoint", true, "no surface RH in the file; surface TT and DEWPT present", 6,
          "RH = exp(Lv/Rv * (1/T - 1/Td)) * 100, unclamped, as compute_rh_dewpt writes it"};
}
Expected soilhgt_applied() {
  return {"soilhgt_from_soilgeo", true, "SOILGEO present without SOILHGT (not source-gated)", 6,
          "SOILHGT = SOILGEO / 9.81"};
}
Expected soilm_applied() {
  // The absent point stays the fill and is not counted.
  return {"soilm_from_soil_water_mass", true, "SOILW mass-per-layer fields with depth bounds (not source-gated)", 5,
          "SOILM1040 = SOILW1040 / (1000 * 0.3000 m)"};
}
// RH over ice: points at or below 273.15 K on both levels.
Expected rh_applied(const std::string& header) {
  // The negated test counts a value of exactly 273.15. It finds five points at 500 hPa and four at
  // 850 hPa, so nine in total.
  const uint64_t points = count_if_float(kTT500, [](float t) { return !(t > 273.15f); }) +
                          count_if_float(kTT850, [](float t) { return !(t > 273.15f); });
  return {"rh_over_ice_to_liquid", true, header + " reports pressure-level RH over ice", points,
          "Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on 2 levels"};
}

// The values the always-on rules and the RH conversion write for the full inputs.
void expect_common_products(const RunResult& run, bool rh_over_ice) {
  expect_written(run, "HGT", kLevel500, reference("div", kGeopt500, constant(9.81f)));
  expect_written(run, "HGT", kLevel850, kHgt850);  // decoded, not derived
  // Deriving HGT and SOILM1040 does not consume their sources: GEOPT and SOILW1040 are still
  // expected in the file, unchanged.
  expect_written(run, "GEOPT", kLevel500, kGeopt500);
  expect_written(run, "RH", kLevel500, rh_over_ice ? reference("rh_ice", kTT500, kRH500) : kRH500);
  expect_written(run, "RH", kLevel850, rh_over_ice ? reference("rh_ice", kTT850, kRH850) : kRH850);
  expect_written(run, "RH", kSurface, reference("rh_dew", kTT2m, kDewpt2m));
  expect_written(run, "SOILHGT", kSurface, reference("div", kSoilgeo, constant(9.81f)));
  // 0.4 m - 0.1 m in 64 bits is 0.30000000000000004; times 1000 it rounds to 300 in 32 bits.
  std::vector<float> soilm = reference("div", kSoilw1040, constant(300.0f));
  expect_written(run, "SOILM1040", kSurface, soilm);
  expect_written(run, "SOILW1040", kSurface, kSoilw1040);
}

TEST(RulesEndToEnd, NcepGfs) {
  const RunResult run = run_brastel("ncep-gfs", kFullInputs);
  const std::string h = "NCEP GFS Analysis";
  // Rule 4 sets the fill at the GFS fill values and the absent points of both soil fields, clips SM above
  // 0.468 and zeroes the snow fill.
  const uint64_t soil = 2 + 2, clipped = 1, snow = 1;
  // The expected SNOW follows the order of the rules: repair first, then doubling. The input 0,
  // 10, fill, 2.5, 0, 40 becomes 0, 10, 0, 2.5, 0, 40 and then 0, 20, 0, 5, 0, 80.
  std::vector<float> snow_repaired = kSnow;
  for (float& v : snow_repaired) v = std::fabs(v) > 1.0e18f ? 0.0f : v;
  const std::vector<float> snow_doubled = reference("add", snow_repaired, snow_repaired);
  // Zeros are not counted as doubled, which leaves three points: 10, 2.5 and 40.
  const uint64_t doubled_points = count_if_float(snow_repaired, [](float v) { return v != 0.0f; });
  // The masked-field entry totals six points: four in the soil fields, one clipped and one snow
  // point. The twins entry has 12, six for each of the two pressures.
  const std::vector<Expected> expected = {
      hgt_applied(),
      rh_applied(h),
      surface_rh_applied(),
      {"masked_surface_fields", true, h + " writes the 2017 GFS masked-field convention", soil + clipped + snow,
       fmt::format("{} soil points to the WPS fill, {} soil-moisture points clipped to 0.468, {} snow points to zero",
                   soil, clipped, snow)},
      soilhgt_applied(),
      soilm_applied(),
      {"snow_from_snow_ec", false, "no SNOW_EC in the file", 0, ""},
      {"landsea_fraction_to_flag", false, h + " already publishes LANDSEA as a flag", 0, ""},
      {"snow_water_equivalent_doubling", true, h + " reports weasd at half the NAM value", doubled_points,
       "SNOW = SNOW * 2, as rrpr.F does for NCEP GFS and GEFS"},
      {"snowh_from_snow", true, "SNOW present without SNOWH; " + h + " density rule", 6,
       "SNOWH = SNOW * 0.005 (200:1, as NCEP and NOAH assume)"},
      {"nearest_neighbour_pressure_twins", true, h + " carries max-wind and tropopause pressures", 12,
       "PMAXWNN from PMAXW, PTROPNN from PTROP"},
  };
  EXPECT_EQ(rule_lines(run.report), expected_lines(expected));
  expect_common_products(run, true);
  expect_written(run, "ST000010", kSurface, {280.0f, kNaN, 285.0f, 290.0f, kNaN, 275.0f});
  expect_written(run, "SM000010", kSurface, {0.2f, 0.468f, kNaN, 0.468f, kNaN, 0.3f});
  expect_written(run, "SNOW", kSurface, snow_doubled);
  // The depth comes from the doubled SNOW, so the second point is 20 * 0.005 = 0.1 and not 0.05.
  expect_written(run, "SNOWH", kSurface, reference("mul", snow_doubled, constant(0.005f)));
  expect_written(run, "LANDSEA", kSurface, kLandsea);
  expect_written(run, "PMAXWNN", kSurface, kPmaxw);
  // Created, but the Vtable does not declare it: not written.
  EXPECT_EQ(find_written(run, "PTROPNN", kSurface), nullptr);
  for (const Written& w : run.records) EXPECT_EQ(w.map_source, h);
}

TEST(RulesEndToEnd, NcepGefs) {
  const RunResult run = run_brastel("ncep-gefs", kFullInputs);
  const std::vector<std::string> lines = rule_lines(run.report);
  ASSERT_EQ(lines.size(), 11u);
  // Like GFS but without the twins.
  EXPECT_EQ(lines[10], expected_lines({{"nearest_neighbour_pressure_twins", false,
                                        "rrpr.F duplicates these only for NCEP GFS, not NCEP GEFS", 0, ""}})[0]);
  EXPECT_EQ(lines[1], expected_lines({rh_applied("NCEP GEFS"), rh_applied("NCEP GEFS")})[0]);
  EXPECT_EQ(find_written(run, "PMAXWNN", kSurface), nullptr);
  expect_written(run, "PMAXW", kSurface, kPmaxw);
  expect_common_products(run, true);
}

TEST(RulesEndToEnd, NcepCdasCfsv2) {
  const RunResult run = run_brastel("ncep-cdas-cfsv2", kFullInputs);
  const std::string h = "NCEP CDAS CFSV2";
  const std::vector<Expected> expected = {
      hgt_applied(),
      rh_applied(h),
      surface_rh_applied(),
      {"masked_surface_fields", false, h + " does not write the 2017 GFS masked-field convention", 0, ""},
      soilhgt_applied(),
      soilm_applied(),
      {"snow_from_snow_ec", false, "no SNOW_EC in the file", 0, ""},
      {"landsea_fraction_to_flag", false, h + " already publishes LANDSEA as a flag", 0, ""},
      {"snow_water_equivalent_doubling", false, h + " publishes snow water equivalent unhalved", 0, ""},
      {"snowh_from_snow", true, "SNOW present without SNOWH; " + h + " density rule", 6,
       "SNOWH = SNOW * 0.005 (200:1, as NCEP and NOAH assume)"},
      {"nearest_neighbour_pressure_twins", false, "rrpr.F duplicates these only for NCEP GFS, not " + h, 0, ""},
  };
  EXPECT_EQ(rule_lines(run.report), expected_lines(expected));
  expect_common_products(run, true);
  // No repair: the GFS fill values pass through, only the absent points are the fill.
  expect_written(run, "ST000010", kSurface, kST000010);
  expect_written(run, "SM000010", kSurface, kSM000010);
  // The GFS fill in SNOW is neither zeroed nor doubled for this source, and the depth below is
  // expected to be 0.005 times it.
  expect_written(run, "SNOW", kSurface, kSnow);
  expect_written(run, "SNOWH", kSurface, reference("mul", kSnow, constant(0.005f)));
}

TEST(RulesEndToEnd, Ecmwf) {
  std::vector<std::string> inputs = kFullInputs;
  // surface.grib2 brings a decoded SNOW as well, so this run shows that the values from SNOW_EC
  // win.
  inputs.push_back("snowec.grib2");
  const RunResult run = run_brastel("ecmwf", inputs);
  const std::string h = "ECMWF";
  std::vector<float> flag;
  for (float v : kLandsea) flag.push_back(v > 0.5f ? 1.0f : 0.0f);
  uint64_t flag_points = 0;
  // Counts the points the flag changes: 0.3, 0.5, 0.7 and 0.9 differ from their flags, while 0 and
  // 1 already equal theirs, so the total is four.
  for (size_t i = 0; i < flag.size(); ++i) flag_points += flag[i] != kLandsea[i] ? 1 : 0;
  const std::vector<float> snow = reference("mul", kSnowEc, constant(1000.0f));
  const std::vector<Expected> expected = {
      hgt_applied(),
      rh_applied(h),
      surface_rh_applied(),
      {"masked_surface_fields", false, h + " does not write the 2017 GFS masked-field convention", 0, ""},
      soilhgt_applied(),
      soilm_applied(),
      {"snow_from_snow_ec", true, "SNOW_EC present (not source-gated)", 6,
       "SNOW = SNOW_EC * 1000 (metres of water equivalent to kg m-2), overwriting the decoded SNOW"},
      {"landsea_fraction_to_flag", true, h + " publishes LANDSEA as a fraction", flag_points,
       "LANDSEA > 0.5 becomes 1, everything else 0"},
      {"snow_water_equivalent_doubling", false, h + " publishes snow water equivalent unhalved", 0, ""},
      {"snowh_from_snow", true, "SNOW present without SNOWH; " + h + " density rule", 6,
       "SNOWH = SNOW / SNOW_DEN (the reported density)"},
      {"nearest_neighbour_pressure_twins", false, "rrpr.F duplicates these only for NCEP GFS, not " + h, 0, ""},
  };
  EXPECT_EQ(rule_lines(run.report), expected_lines(expected));
  expect_common_products(run, true);
  expect_written(run, "LANDSEA", kSurface, flag);
  expect_written(run, "SNOW", kSurface, snow);
  expect_written(run, "SNOW_EC", kSurface, kSnowEc);
  // The third point is 2 / 250 = 0.008 by the reported density, where the fixed factor of the NCEP
  // sources would give 0.01.
  expect_written(run, "SNOWH", kSurface, reference("div", snow, kSnowDen));
  expect_written(run, "ST000010", kSurface, kST000010);
}

// A file that no rule reads: every outcome not applied, DWD's land-sea conversion asking for a missing LANDSEA.
TEST(RulesEndToEnd, DwdOnRecordsNoRuleReads) {
  const RunResult run = run_brastel("dwd", {"bare.grib2"});
  const std::string h = "DWD Offenbach";
  const std::vector<Expected> expected = {
      {"hgt_from_geopt", false, "no GEOPT level lacks an HGT", 0, ""},
      {"rh_over_ice_to_liquid", false, h + " does not report RH over ice", 0, ""},
      {"surface_rh_from_dewpoint", false, "no surface RH, and no TT/DEWPT pair to build one from", 0, ""},
      {"masked_surface_fields", false, h + " does not write the 2017 GFS masked-field convention", 0, ""},
      {"soilhgt_from_soilgeo", false, "SOILHGT already present, or no SOILGEO", 0, ""},
      {"soilm_from_soil_water_mass", false, "no SOILW layer with type-106 depth bounds was selected", 0, ""},
      {"snow_from_snow_ec", false, "no SNOW_EC in the file", 0, ""},
      {"landsea_fraction_to_flag", false, h + " selects the conversion, but the file has no LANDSEA", 0, ""},
      {"snow_water_equivalent_doubling", false, h + " publishes snow water equivalent unhalved", 0, ""},
      {"snowh_from_snow", false, "no SNOW to derive a depth from", 0, ""},
      {"nearest_neighbour_pressure_twins", false, "rrpr.F duplicates these only for NCEP GFS, not " + h, 0, ""},
  };
  EXPECT_EQ(rule_lines(run.report), expected_lines(expected));
  // One record in and one record out: no rule added a field of its own.
  ASSERT_EQ(run.records.size(), 1u);
  expect_written(run, "UU", kLevel500, kUU);
}

// Pressure-level fields only: the surface rules find nothing, the gated ones say what the file lacks.
TEST(RulesEndToEnd, SoilRulesNotAppliedWithoutTheirInputs) {
  const RunResult run = run_brastel("ncep-gfs", {"pressure.grib2"});
  const std::vector<std::string> lines = rule_lines(run.report);
  ASSERT_EQ(lines.size(), 11u);
  // An entry's line with its trailing comma; the last entry of the list is compared with one added.
  const auto line = [](Expected e) { return expected_lines({e, e})[0]; };
  const std::string h = "NCEP GFS Analysis";
  EXPECT_EQ(lines[3], line({"masked_surface_fields", false, h + " selects the repair, but the file has no ST000010", 0, ""}));
  EXPECT_EQ(lines[4], line({"soilhgt_from_soilgeo", false, "SOILHGT already present, or no SOILGEO", 0, ""}));
  EXPECT_EQ(lines[5], line({"soilm_from_soil_water_mass", false,
                            "no SOILW layer with type-106 depth bounds was selected", 0, ""}));
  EXPECT_EQ(lines[8], line({"snow_water_equivalent_doubling", false,
                            h + " selects the doubling, but the file has no SNOW", 0, ""}));
  EXPECT_EQ(lines[10] + ",", line({"nearest_neighbour_pressure_twins", false,
                                   h + " selects the twins, but the file has neither PMAXW nor PTROP", 0, ""}));
  // Without the decoded HGT at 850 hPa both GEOPT levels get one.
  EXPECT_EQ(lines[0], line({"hgt_from_geopt", true, "GEOPT present without HGT (not source-gated)", 12,
                            "HGT = GEOPT / 9.81 on 2 levels"}));
  // 850 hPa is now derived, about 1427 at the first point, where the full inputs give the decoded
  // 1400.
  expect_written(run, "HGT", kLevel850, reference("div", kGeopt850, constant(9.81f)));
}

}  // namespace
}  // namespace brastel
