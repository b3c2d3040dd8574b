/*
 * Checks that precipitation totals saved by one run can be read back by the next, together with
 * the hours between the two. The state is a raw file of doubles plus a JSON sidecar holding
 * schema, valid time, grid, flip and a hash of the raw bytes. Most tests first write that pair
 * with write_state, then alter one of the files and load it again, expecting either the values and
 * time step or an exact error message. The last two tests cover paths without the .f64 extension,
 * which are opened as NetCDF tapes instead.
 */
#include "apps/velmora/accumulation.h"

#include <gtest/gtest.h>

#include <cstring>

#include "apps/velmora/ascii_json.h"
#include "apps/velmora/json_writer.h"
#include "apps/velmora/tape.h"
#include "netcdf/open.h"
#include "tape_test_support.h"

namespace velmora {
namespace {

using tape_test::fs::path;
using tape_test::quote;

// TapeGrid counts rows then columns, while VizarGrid starts with the longitude count, hence 2, 3
// above and 3, 2 inside. The steps span the globe: 3 x 120 = 360 and 2 x 90 = 180 degrees.
TapeGrid two_by_three() {
  TapeGrid g;
  g.rows = 2;
  g.cols = 3;
  g.flip = true;
  g.grid = VizarGrid{3, 2, -180.0, -45.0, 120.0, 90.0};
  return g;
}

// One value for each of the 2 x 3 cells. 1e300 does not fit a float and 0.1 would change if
// narrowed to one, so the exact comparisons below show that full doubles are kept.
const std::vector<double> kValues = {0.0, 1.5, -2.25, 1e300, 3.0, 0.1};

// Computes the key outside the program under test, so a mistake in its own hashing cannot hide by
// appearing on both sides of a comparison.
std::string python_sha256(const path& file) {
  const std::string command = std::string(TOVRA_PYTHON) + " -c " +
                              quote("import sys,hashlib; sys.stdout.write('sha256:'+"
                                    "hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())") +
                              " " + quote(file.string());
  std::string out;
  // EXPECT_NE does not stop the function, so the later uses of p are guarded against null.
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  // The prefix "sha256:" has 7 characters and the digest 64 hexadecimal digits, together 71. The
  // same 71 is used below to cut the key out of a sidecar.
  EXPECT_EQ(out.size(), 71u);
  return out;
}

// Writes the state of kValues at 03:00 and returns the raw path.
std::string write_state(const path& dir) {
  const auto raw = write_accumulation((dir / "out").string(), "f003", two_by_three(), ValidTime{2024, 1, 1, 3, 0, 0},
                                      kValues);
  EXPECT_TRUE(raw.ok()) << raw.error();
  return *raw;
}

TEST(Accumulation, WritesRawValuesAndSidecar) {
  const path dir = tape_test::scratch();
  const std::string raw = write_state(dir);
  EXPECT_EQ(raw, (dir / "out" / ".acc" / "f003.f64").string());
  const auto bytes = tape_test::read_bytes(raw);
  // Six doubles of 8 bytes, with no header. This must hold before the memcpy of 48 bytes below.
  ASSERT_EQ(bytes.size(), 48u);
  std::vector<double> back(6);
  std::memcpy(back.data(), bytes.data(), 48);
  EXPECT_EQ(back, kValues);
  EXPECT_EQ(accumulation_from_bytes(bytes), kValues);
  // Compared as exact text, so key order and number format count too. The grid is a JSON document
  // stored inside a string, which is why its quotes are escaped.
  EXPECT_EQ(tape_test::slurp(dir / "out" / ".acc" / "f003.json"),
            "{\"schema\":\"plim-globe-acc/v1\",\"valid\":\"2024-01-01T03:00:00Z\",\"grid_json\":"
            "\"{\\\"nlon\\\":3,\\\"nlat\\\":2,\\\"lon0\\\":-180.0,\\\"lat0\\\":-45.0,\\\"dlon\\\":120.0,"
            "\\\"dlat\\\":90.0}\",\"flip\":true,\"key\":\"" +
                python_sha256(raw) + "\"}");
  // The full listing also shows that writing leaves no temporary file behind.
  EXPECT_EQ(tape_test::files_below(dir / "out"), (std::vector<std::string>{".acc/f003.f64", ".acc/f003.json"}));
}

// 21 bytes hold two whole doubles and 5 spare bytes, which are dropped without an error.
TEST(Accumulation, BytesToValuesIgnoresAShortTail) {
  std::vector<uint8_t> bytes(8 * 2 + 5, 0);
  const double a = 2.5, b = -1.0;
  std::memcpy(bytes.data(), &a, 8);
  std::memcpy(bytes.data() + 8, &b, 8);
  EXPECT_EQ(accumulation_from_bytes(bytes), (std::vector<double>{2.5, -1.0}));
}

TEST(Accumulation, LoadsStateWithTheTimeStep) {
  const path dir = tape_test::scratch();
  const std::string raw = write_state(dir);
  // The step is the given time minus the stored 03:00, so 06:00 gives 3 and 03:45 gives 0.75. A
  // time before the stored one gives a negative step and is not refused here. All the steps are
  // exact in binary, so they can be compared with ==.
  const std::vector<std::pair<ValidTime, double>> cases = {
      {{2024, 1, 1, 6, 0, 0}, 3.0}, {{2024, 1, 1, 3, 0, 0}, 0.0}, {{2024, 1, 1, 0, 0, 0}, -3.0},
      {{2024, 1, 1, 3, 45, 0}, 0.75}, {{2024, 1, 2, 3, 0, 0}, 24.0}};
  for (const auto& [now, dt] : cases) {
    const auto prev = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
    ASSERT_TRUE(prev.ok()) << prev.error();
    EXPECT_EQ(prev->values, kValues);
    EXPECT_EQ(prev->dt_hours, dt) << format_valid_time(now);
  }
}

TEST(Accumulation, SidecarForms) {
  const path dir = tape_test::scratch();
  const std::string raw = write_state(dir);
  const path sidecar = dir / "out" / ".acc" / "f003.json";
  const auto written = parse_rain_previous(tape_test::slurp(sidecar));
  ASSERT_TRUE(written.ok()) << written.error();
  const RainPrevious& s = *written;
  // Escapes the text again on the way back into JSON; grid_json contains quotes of its own and
  // would otherwise break the document.
  const auto quoted = [](const std::string& t) {
    std::string out;
    write_json_string(out, t);
    return out;
  };
  // The object form may list unknown keys, which are skipped. The array form has no names, so its
  // five values must come in the order schema, valid, grid_json, flip, key.
  const std::vector<std::string> accepted = {
      // an extra key, and whitespace around the value
      "\n {\"extra\":[1,{\"x\":null}],\"schema\":" + quoted(s.schema) + ",\"valid\":" + quoted(s.valid) +
          ",\"grid_json\":" + quoted(s.grid_json) + ",\"flip\":true,\"key\":" + quoted(s.key) + "} \n",
      // the array form
      "[" + quoted(s.schema) + "," + quoted(s.valid) + "," + quoted(s.grid_json) + ",true," + quoted(s.key) + "]",
  };
  for (const auto& text : accepted) {
    tape_test::spit(sidecar, text);
    const auto prev = load_previous_accumulation(raw, two_by_three(), ValidTime{2024, 1, 1, 9, 0, 0}, netcdf::TapeOptions());
    ASSERT_TRUE(prev.ok()) << text << ": " << prev.error();
    EXPECT_EQ(prev->dt_hours, 6.0);
  }
}

// Columns count from 1 and the inputs contain no newline, so a column equals the number of
// characters up to and including the one blamed.
std::string at(const std::string& message, size_t column) {
  return message + " at line 1 column " + std::to_string(column);
}

TEST(Accumulation, SidecarErrorsCarryTheirPosition) {
  const std::string good_head = "{\"schema\":\"plim-globe-acc/v1\",\"valid\":\"2024-01-01T03:00:00Z\"";
  const std::string no_flip = good_head + ",\"grid_json\":\"g\",\"key\":\"k\"}";
  const std::string dup = good_head + ",\"schema\":\"again\"}";
  const std::string bad_flip = good_head + ",\"flip\":\"yes\"}";
  const std::string short_array = "[\"plim-globe-acc/v1\",\"v\"]";
  const std::string long_array = "[\"a\",\"b\",\"c\",false,\"d\",6]";
  struct Case {
    std::string text;
    std::string message;
  };
  // A missing field is reported at the closing brace, the last character. For the duplicate, the
  // zero-based index of the colon equals the one-based column of the quote that ends the repeated
  // key. In the last case the brace is replaced by 16 characters ending in x, so x stands at size
  // - 1 + 16 = size + 15.
  const std::vector<Case> cases = {
      {no_flip, at("missing field `flip`", no_flip.size())},
      {dup, at("duplicate field `schema`", dup.rfind(":\"again\""))},
      {bad_flip, at("invalid type: string \"yes\", expected a boolean", bad_flip.size() - 1)},
      {"5", at("invalid type: integer `5`, expected struct RainPrevious", 1)},
      {short_array, at("invalid length 2, expected struct RainPrevious with 5 elements", short_array.size())},
      {long_array, at("trailing characters", long_array.size() - 1)},
      {"", at("EOF while parsing a value", 0)},
      {no_flip.substr(0, no_flip.size() - 1) + ",\"flip\":false} x", at("trailing characters", no_flip.size() + 15)},
  };
  for (const auto& c : cases) {
    const auto r = parse_rain_previous(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Each stage breaks one thing and keeps what the earlier stages checked intact, so the message
// tells which check refused the state.
TEST(Accumulation, StateChecksInOrder) {
  const path dir = tape_test::scratch();
  const std::string raw = write_state(dir);
  const path sidecar = dir / "out" / ".acc" / "f003.json";
  const std::string original = tape_test::slurp(sidecar);
  // Starts from the original text on each call, so edits do not pile up. The search text has to be
  // present, as replace throws when given npos.
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = original;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    tape_test::spit(sidecar, t);
  };
  const ValidTime now{2024, 1, 1, 6, 0, 0};
  const std::string grid_message = "previous accumulation grid differs; prevents incorrect precipitation differences";
  // A different schema or flip is reported with the same message as a different grid.
  const std::vector<std::pair<std::string, std::string>> grid_edits = {
      {"plim-globe-acc/v1", "plim-globe-acc/v2"},
      {"\\\"dlat\\\":90.0", "\\\"dlat\\\":90.1"},
      {"\"flip\":true", "\"flip\":false"},
  };
  for (const auto& [from, to] : grid_edits) {
    edit(from, to);
    const auto r = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
    ASSERT_FALSE(r.ok()) << to;
    EXPECT_EQ(r.error(), grid_message) << to;
  }
  // The last edit left flip false, which would fail before the hash is compared.
  tape_test::spit(sidecar, original);

  // A raw file edited after writing.
  std::string bytes = tape_test::slurp(raw);
  // Flips one bit in the second double; the length stays 48, so only the hash can differ.
  bytes[9] ^= 1;
  tape_test::spit(raw, bytes);
  auto r = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "previous accumulation hash differs; prevents changed precipitation differences");

  // A truncated raw file whose key was recomputed passes the hash and fails the length.
  tape_test::spit(raw, bytes.substr(0, 40));
  // 40 bytes hold five doubles where the grid needs six.
  edit(original.substr(original.find("sha256:"), 71), python_sha256(raw));
  r = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "previous accumulation byte count differs from the surface grid");

  // A sidecar with a valid time the parser refuses.
  tape_test::spit(raw, bytes);
  // The restored bytes still carry the flipped bit, so the original key would not match them and a
  // new one is needed.
  edit(original.substr(original.find("sha256:"), 71), python_sha256(raw));
  const std::string with_key = tape_test::slurp(sidecar);
  // Replaces the 20-character time with the same text lacking its final Z.
  tape_test::spit(sidecar, with_key.substr(0, with_key.find("2024-01-01T03:00:00Z")) + "2024-01-01T03:00:00" +
                                     with_key.substr(with_key.find("2024-01-01T03:00:00Z") + 20));
  r = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "premature end of input");

  tape_test::fs::remove(sidecar);
  r = load_previous_accumulation(raw, two_by_three(), now, netcdf::TapeOptions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "cannot read the accumulation record " + sidecar.string() + ": No such file or directory (os error 2)");
}

// Only the exact lower-case extension selects the raw form. For std::filesystem the name ".f64" is
// a stem with no extension, so it counts as a tape too.
TEST(Accumulation, OtherExtensionsAreTapes) {
  const path dir = tape_test::scratch();
  for (const char* name : {"f003.F64", ".f64", "f003"}) {
    tape_test::spit(dir / name, "not a tape");
    const auto r = load_previous_accumulation((dir / name).string(), two_by_three(), ValidTime{}, netcdf::TapeOptions());
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    ASSERT_FALSE(r.ok()) << name;
    // Opened as a tape: the failure names it.
    EXPECT_EQ(r.error().rfind((dir / name).string() + ": NetCDF read error: ", 0), 0u) << r.error();
  }
}

TEST(Accumulation, PreviousTapeGivesItsRainAndTime) {
  const path dir = tape_test::scratch();
  tape_test::Batch tapes;
  tapes.tape(dir / "wrfout_d01_2024-01-01_00:00:00", "--seed 1");
  tapes.tape(dir / "now.nc", "--seed 2 --times 2024-01-01_06:00:00");
  tapes.tape(dir / "other.nc", "--rows 4 --times 2024-01-01_00:00:00");
  // Has to come before the first open, as the tapes are read from here on.
  tapes.run(dir);
  auto now = netcdf::NetcdfFile::open((dir / "now.nc").string());
  ASSERT_TRUE(now.ok());
  const auto grid = read_tape_grid(*now);
  ASSERT_TRUE(grid.ok()) << grid.error();
  const std::string prev_path = (dir / "wrfout_d01_2024-01-01_00:00:00").string();
  const auto prev = load_previous_accumulation(prev_path, *grid, ValidTime{2024, 1, 1, 6, 0, 0}, netcdf::TapeOptions());
  ASSERT_TRUE(prev.ok()) << prev.error();
  EXPECT_EQ(prev->dt_hours, 6.0);
  auto prev_tape = netcdf::NetcdfFile::open(prev_path);
  ASSERT_TRUE(prev_tape.ok());
  // The expected rain is read from the same tape with the same reader, so the test does not depend
  // on the generated numbers.
  const auto rain = read_rain_total(*prev_tape, grid->rows * grid->cols);
  ASSERT_TRUE(rain.ok());
  EXPECT_EQ(prev->values, *rain);

  // This tape has another number of rows, and the message says tape where the sidecar's says
  // accumulation.
  const auto other = load_previous_accumulation((dir / "other.nc").string(), *grid, ValidTime{}, netcdf::TapeOptions());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "previous tape grid differs; prevents incorrect precipitation differences");
}

}  // namespace
}  // namespace velmora
