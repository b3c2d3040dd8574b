// The brastel program end to end: GRIB files written by ecCodes, Vtables written here, the intermediate file
// read back by the fixture script and compared with ecCodes' own decode; messages and exit status.
#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/brastel/options.h"
#include "common/os_error.h"
#include "tests/support/files.h"
#include "tests/support/generated_fixtures.h"

extern char** environ;

namespace brastel {
namespace {

const std::string kProgram = TOVRA_BRASTEL_PROGRAM;
// Named after the generator's modification time, so that a changed generator makes a fresh set.
// The ecCodes fixtures of brastel_fixtures.py, made once per build tree.
const std::string& fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("brastel_fixtures", "brastel_fixtures.py", {"brastel_fixtures.py"});
  return dir;
}
const std::string kWork = TOVRA_BINARY_DIR "/brastel_run_test";

using tovra_test::exists;
using tovra_test::slurp;
using tovra_test::slurp_if_present;
using tovra_test::spit;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each test runs as its own process, possibly in parallel with the others: each works in its own folder.
std::string work(const std::string& name) {
  return kWork + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
}

// Runs a program with exactly these arguments (no shell), standard streams to files.
Outcome spawn(const std::vector<std::string>& argv, const std::string& stdout_path = "") {
  const std::string out_path = stdout_path.empty() ? work("stdout") : stdout_path, err_path = work("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = stdout_path.empty() ? slurp(out_path) : "";
  o.err = slurp(err_path);
  return o;
}

Outcome brastel(std::vector<std::string> args, const std::string& stdout_path = "") {
  args.insert(args.begin(), kProgram);
  return spawn(args, stdout_path);
}

// brastel with its file-size limit at `limit` bytes: a write past it fails with EFBIG (the signal it would
// raise is ignored), the way a write to a full disk fails part way; and, when `user` is given, run as that
// user (from the superuser), so that permission bits bind it.
Outcome brastel_limited(std::vector<std::string> args, rlim_t limit, std::optional<uid_t> user = std::nullopt) {
  args.insert(args.begin(), kProgram);
  const std::string out_path = work("stdout"), err_path = work("stderr");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Outcome o;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
    if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
    ::signal(SIGXFSZ, SIG_IGN);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Outcome fixture_script(std::vector<std::string> args) {
  args.insert(args.begin(), {TOVRA_PYTHON, TOVRA_FIXTURE_DIR "/brastel_fixtures.py"});
  return spawn(args);
}

std::string fx(const std::string& name) { return fixtures() + "/" + name; }

// A WPS-style Vtable: headers, separators, and rows for TT, RH, PMSL and one soil layer.
const char* kVtable =
    "GRIB1| Level| From |  To  | metgrid  | metgrid | metgrid                                 |GRIB2|GRIB2|GRIB2|GRIB2|\n"
    "Param| Type |Level1|Level2| Name     | Units   | Description                             |Discp|Catgy|Param|Level|\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n"
    "  11 | 100  |   *  |      | TT       | K       | Temperature                             |  0  |  0  |  0  | 100 |\n"
    "  11 | 105  |   2  |      | TT       | K       | Temperature       at 2 m                |  0  |  0  |  0  | 103 |\n"
    "  52 | 105  |   2  |      | RH       | %       | Relative Humidity at 2 m                |  0  |  1  |  1  | 103 |\n"
    "   2 | 102  |   0  |      | PMSL     | Pa      | Sea-level Pressure                      |  0  |  3  |  1  | 101 |\n"
    "  85 | 112  |   0  |  10  | ST000010 | K       | T 0-10 cm below ground layer (Upper)    |  2  |  0  | 192 | 106 |\n"
    "  11 | 109  |   *  |      | HYB      | K       | hybrid levels are never converted       |  0  |  0  |  0  | 105 |\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n";

class Brastel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(kWork.c_str(), 0755);
    ::mkdir(work("").c_str(), 0755);
    spit(work("Vtable"), kVtable);
    ASSERT_FALSE(fixtures().empty());
  }

  std::vector<std::string> base(const std::string& out, const std::string& source = "ncep-gfs") {
    return {"--vtable", work("Vtable"), "--date", "2024-01-01_00:00:00", "--map-source", source, "--out", out};
  }

  // Every report must load as JSON.
  void expect_json_report(const Outcome& o, const std::string& name) {
    const std::string path = work(name + ".report.json");
    spit(path, o.out);
    const Outcome checked = fixture_script({"json", path});
    EXPECT_EQ(checked.status, 0) << checked.out << o.out;
  }

  // `message` may write a temporary's name as .brastel-<pid>-<n>.tmp: the process id and counter of the run
  // are not the test's to know.
  void expect_failure(const Outcome& o, const std::string& message, const std::string& what) {
    EXPECT_EQ(o.status, 1) << what;
    EXPECT_EQ(o.out, "") << what;
    static const std::regex temporary(R"(\.brastel-[0-9]+-[0-9]+\.tmp)");
    EXPECT_EQ(std::regex_replace(o.err, temporary, ".brastel-<pid>-<n>.tmp"), "brastel: " + message + "\n") << what;
  }
};

std::string radius_text(uint32_t bits) { return fmt::format("{}", static_cast<double>(std::bit_cast<float>(bits))); }

TEST_F(Brastel, BothEditionsConvertIntoOneFileThatMatchesEcCodes) {
  const std::string out = work("both.int");
  std::vector<std::string> args = base(out);
  for (const char* f : {"g1_tt500.grb", "g1_tt850_bitmap.grb", "g1_pmsl.grb", "g1_t2m.grb", "g1_t80m.grb",
                        "g1_soil.grb", "g1_hybrid.grb", "g1_tt300_northward.grb", "g2_tt500.grb",
                        "g2_tt700_bitmap_shape0.grb", "g2_rh2m_northward.grb", "g2_soilw_0_10.grb", "g2_hybrid.grb"}) {
    args.push_back(fx(f));
  }
  const Outcome o = brastel(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  expect_json_report(o, "both");

  // Write order: descending XLVL, then Vtable order. The GRIB2 TT at 500 hPa replaces the GRIB1 one, and
  // the GRIB2 soil layer the GRIB1 one. GRIB1 records take the map source's radius, GRIB2 records their
  // shape of earth's (6: 6371.2295, 0: 6367.47, 8: 6371.2).
  const std::string ncep = radius_text(0x45C719D5), shape6 = radius_text(0x45C719D6),
                    shape0 = radius_text(0x45C6FBC3), shape8 = radius_text(0x45C7199A);
  struct Want {
    const char* field;
    const char* units;
    const char* desc;
    double xlvl;
    const char* grib;
    std::string radius;
  };
  const Want want[] = {
      {"PMSL", "Pa", "Sea-level Pressure", 201300, "g1_pmsl.grb", ncep},
      {"TT", "K", "Temperature", 200100, "g1_t2m.grb", ncep},
      {"RH", "%", "Relative Humidity at 2 m", 200100, "g2_rh2m_northward.grb", shape8},
      {"ST000010", "K", "T 0-10 cm below ground layer (Upper)", 200100, "g2_soilw_0_10.grb", shape6},
      {"TT", "K", "Temperature", 85000, "g1_tt850_bitmap.grb", ncep},
      {"TT", "K", "Temperature", 70000, "g2_tt700_bitmap_shape0.grb", shape0},
      {"TT", "K", "Temperature", 50000, "g2_tt500.grb", shape6},
      {"TT", "K", "Temperature", 30000, "g1_tt300_northward.grb", ncep},
  };
  std::string expect = "{\"hdate\": \"2024-01-01_00:00:00\", \"map_source\": \"NCEP GFS Analysis\", \"records\": [";
  for (size_t k = 0; k < std::size(want); ++k) {
    const Want& w = want[k];
    expect += fmt::format("{}{{\"field\": \"{}\", \"units\": \"{}\", \"desc\": \"{}\", \"xlvl\": {}, \"grib\": \"{}\", "
                          "\"ni\": 6, \"earth_radius\": {}}}",
                          k ? ", " : "", w.field, w.units, w.desc, w.xlvl, fx(w.grib), w.radius);
  }
  expect += "]}";
  spit(work("both.expect.json"), expect);
  const Outcome checked = fixture_script({"check", out, work("both.expect.json")});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The counters: 13 messages read; 10 matched (hybrid levels never are, 80 m has no row; the two replaced
  // records count); 3 + 3 masked points from the two bitmaps.
  for (const char* member : {"\n  \"grib_messages_read\": 13,\n", "\n  \"grib_messages_matched\": 10,\n",
                             "\n  \"records_written\": 8,\n", "\n  \"bitmap_masked_points\": 6,\n",
                             "\n  \"isobaric_levels_dropped_above_pmin\": 0,\n",
                             "    {\"field\": \"TT\", \"levels\": 5}\n  ],\n"}) {
    EXPECT_NE(o.out.find(member), std::string::npos) << member << o.out;
  }
}

TEST_F(Brastel, PminDropsUpperLevelsAndBlankDescriptionsAreHeld) {
  spit(work("Vtable.held"),
       "11|100|*||TT|K|Temperature|0|0|0|100|\n"
       "2|102|||PMSL|Pa| |0|3|1|101|\n");
  const std::string out = work("pmin.int");
  std::vector<std::string> args = base(out);
  args[1] = work("Vtable.held");
  for (const char* extra : {"--pmin", "5000"}) args.push_back(extra);
  for (const char* f : {"g1_tt1.grb", "g1_tt500.grb", "g1_pmsl.grb"}) args.push_back(fx(f));
  const Outcome o = brastel(args);
  ASSERT_EQ(o.status, 0) << o.err;
  expect_json_report(o, "pmin");
  for (const char* member : {"\n  \"pmin_pa\": 5000,\n", "\n  \"isobaric_levels_dropped_above_pmin\": 1,\n",
                             "\n  \"records_written\": 1,\n", "\n  \"records_held_blank_description\": 1,\n",
                             "  \"fields_held\": [\n    {\"field\": \"PMSL\", \"reason\": "}) {
    EXPECT_NE(o.out.find(member), std::string::npos) << member << o.out;
  }
  // One record of 6 x 4 points.
  EXPECT_EQ(slurp(out).size(), 232u + 4u * 24u);
}

TEST_F(Brastel, HelpGoesToStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--vtable", "x", "--help", "--bogus"}}) {
    const Outcome o = brastel(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usage_text() + "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(Brastel, RefusalsEndTheRunBeforeAnythingIsWritten) {
  spit(work("text.grb"), "this is not GRIB at all\n");
  spit(work("short.grb"), "GRI");
  spit(work("grib0.grb"), std::string("GRIB\0\0\0\0", 8));
  spit(work("grib3.grb"), std::string("GRIB\0\0\0\3 and more", 16));
  spit(work("grib2_bad.grb"), std::string("GRIB\0\0\0\2", 8) + std::string(12, '\0'));
  spit(work("Vtable.none"), "TT|K|only comments and short lines\n# nothing\n");
  spit(work("Vtable.blank"), "11|100|*||TT|K||0|0|0|100|\n");
  const std::string missing = work("missing.grb");
  const std::string out = work("never.int");
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string message;
    std::string vtable;
  };
  const std::vector<Case> cases = {
      {"missing input", {missing}, "cannot open " + missing + ": No such file or directory (os error 2)", ""},
      {"text input", {work("text.grb")}, work("text.grb") + " does not begin with a GRIB envelope", ""},
      {"short input", {work("short.grb")},
       "cannot read the GRIB envelope of " + work("short.grb") + ": failed to fill whole buffer", ""},
      {"edition 0", {work("grib0.grb")}, work("grib0.grb") + ": GRIB edition 0 is not supported", ""},
      {"edition 3", {fx("g1_tt500.grb"), work("grib3.grb")}, work("grib3.grb") + ": GRIB edition 3 is not supported", ""},
      {"GRIB2 parse", {work("grib2_bad.grb")},
       work("grib2_bad.grb") + ": Parse(\"GRIB2 envelope length 0 is below the 20-byte minimum\")", ""},
      {"Gaussian rows", {fx("g1_gaussian.grb")}, "", ""},
      {"shape of earth 1", {fx("g2_shape1.grb")},
       fx("g2_shape1.grb") + ": field TT: GRIB2 shape-of-earth 1 carries a scaled radius in the grid definition "
                             "template, which this decoder does not surface; refusing rather than writing a guessed "
                             "earth radius into every record header", ""},
      {"shape of earth 2", {fx("g2_shape2.grb")},
       fx("g2_shape2.grb") + ": field TT: unknown GRIB2 shape-of-earth code 2; WPS's rd_grib2.F stops here too", ""},
      {"nothing matched", {fx("g1_hybrid.grb"), fx("g1_t80m.grb"), fx("g2_hybrid.grb")},
       "no field in " + fx("g1_hybrid.grb") + ", " + fx("g1_t80m.grb") + ", " + fx("g2_hybrid.grb") +
           " matched any of the 6 Vtable rows across 3 GRIB messages; refusing to write an empty intermediate file", ""},
      {"all held", {fx("g1_tt500.grb"), fx("g2_tt700_bitmap_shape0.grb")},
       "every one of the 2 decoded fields is held back by its Vtable row's blank Description column; refusing to "
       "write an empty intermediate file", work("Vtable.blank")},
      {"Vtable without rows", {fx("g1_tt500.grb")}, "Vtable " + work("Vtable.none") + " declares no fields",
       work("Vtable.none")},
      {"Vtable missing", {fx("g1_tt500.grb")},
       "cannot read Vtable " + work("Vtable.missing") + ": No such file or directory (os error 2)", work("Vtable.missing")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base(out);
    if (!c.vtable.empty()) args[1] = c.vtable;
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    std::remove(out.c_str());
    const Outcome o = brastel(args);
    if (c.message.empty()) {
      // The Gaussian refusal names the first row whose spacing moves; its figures come from the latitudes.
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err.rfind("brastel: " + fx("g1_gaussian.grb") +
                                ": field TT: grid is not uniform lat-lon: row spacing moves from ", 0),
                0u)
          << o.err;
      EXPECT_NE(o.err.find("(a full Gaussian grid does this)"), std::string::npos) << o.err;
    } else {
      expect_failure(o, c.message, c.what);
    }
    EXPECT_FALSE(exists(out)) << c.what;
  }
}

// The peak resident size, in bytes, of brastel converting `input` read from a pipe (`cat input | brastel
// ... /dev/stdin`), on one processor of this process's affinity mask when `one_processor`; its standard
// streams go to the test's files and its status to `status`.
uint64_t piped_peak_bytes(const std::vector<std::string>& options, const std::string& input, bool one_processor,
                          int* status) {
  std::string command = "cat " + tovra_test::quote(input) + " | exec " + tovra_test::quote(kProgram);
  for (const auto& o : options) command += " " + tovra_test::quote(o);
  command += " /dev/stdin > " + tovra_test::quote(work("stdout")) + " 2> " + tovra_test::quote(work("stderr"));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (one_processor && ::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct rusage usage {};
  int raw = 0;
  if (pid < 0 || ::wait4(pid, &raw, 0, &usage) != pid) return 0;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // The shell's usage takes in the children it waited for, brastel among them; ru_maxrss counts KiB.
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// A stream is read whole before it is converted, and then let go of as its records are made: a run on one
// processor peaks near the larger of input and output, not their sum. The input is 24 fields of 4 MB in
// IEEE packing (ecCodes' repacking of a constant quarter-degree field), each becoming a record of its size.
// On every processor, where fields are decoded while later ones are read, the file is the same as the one
// the same bytes give from a regular file.
TEST_F(Brastel, AStreamIsLetGoOfAsItIsConverted) {
  const std::string g1 = work("constant.grb"), g2 = work("constant.grb2"), ieee = work("ieee.grb2");
  ASSERT_EQ(tovra_test::shell(
                "grib_set -s Ni=1440,Nj=721,latitudeOfFirstGridPointInDegrees=90,longitudeOfFirstGridPointInDegrees=0,"
                "latitudeOfLastGridPointInDegrees=-90,longitudeOfLastGridPointInDegrees=359.75,"
                "iDirectionIncrementInDegrees=0.25,jDirectionIncrementInDegrees=0.25,indicatorOfParameter=11,"
                "indicatorOfTypeOfLevel=100,level=500 /usr/share/eccodes/samples/GRIB1.tmpl " + tovra_test::quote(g1) +
                " && grib_set -d 250 " + tovra_test::quote(g1) + " " + tovra_test::quote(g1 + ".d") +
                " && grib_set -s edition=2 " + tovra_test::quote(g1 + ".d") + " " + tovra_test::quote(g2) +
                " && grib_set -r -s packingType=grid_ieee,discipline=0,parameterCategory=0,parameterNumber=0,"
                "shapeOfTheEarth=6 " + tovra_test::quote(g2) + " " + tovra_test::quote(ieee)),
            0);
  std::string rules;
  for (int k = 0; k < 24; ++k) rules += fmt::format("set level = {};\nwrite \"{}\";\n", 1000 - 25 * k, work("levels.grb2"));
  spit(work("levels.filter"), rules);
  ASSERT_EQ(tovra_test::shell("grib_filter " + tovra_test::quote(work("levels.filter")) + " " + tovra_test::quote(ieee)), 0);
  const std::string input = work("levels.grb2");
  const uint64_t input_bytes = std::filesystem::file_size(input);
  ASSERT_GT(input_bytes, uint64_t{75} << 20);

  const Outcome from_file = brastel([&] {
    auto args = base(work("from_file.int"));
    args.push_back(input);
    return args;
  }());
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const uint64_t output_bytes = std::filesystem::file_size(work("from_file.int"));
  ASSERT_GT(output_bytes, uint64_t{75} << 20);

  for (const bool one_processor : {true, false}) {
    SCOPED_TRACE(one_processor ? "one processor" : "every processor");
    int status = -1;
    const uint64_t peak = piped_peak_bytes(base(work("from_pipe.int")), input, one_processor, &status);
    ASSERT_EQ(status, 0) << slurp(work("stderr"));
    EXPECT_EQ(tovra_test::shell("cmp -s " + tovra_test::quote(work("from_file.int")) + " " +
                                tovra_test::quote(work("from_pipe.int"))),
              0);
    // Input and output together would be held by a run that keeps the stream to its end; the run that lets
    // go of it holds the larger of them and some tens of megabytes (the program, the pages read ahead and
    // let go of together, the decoder's values; more under AddressSanitizer, whose shadow and quarantine
    // count in the resident size too: 69 MiB over the larger was measured there).
#if defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kAllowance = uint64_t{80} << 20;
#else
    constexpr uint64_t kAllowance = uint64_t{64} << 20;
#endif
    if (one_processor) {
      EXPECT_LT(peak, std::max(input_bytes, output_bytes) + kAllowance) << "peak " << (peak >> 20) << " MiB";
      EXPECT_LT(std::max(input_bytes, output_bytes) + kAllowance, input_bytes + output_bytes);
    }
  }
  for (const char* big : {"levels.grb2", "from_file.int", "from_pipe.int"}) std::filesystem::remove(work(big));
}

// A path that holds line breaks or other control characters still gives one error line: they are written
// as escapes (\n, \r, \t), the way velmora writes them, and the rest of the path as it is.
TEST_F(Brastel, ControlCharactersInPathsStayOnTheErrorLine) {
  spit(work("text\r\t.grb"), "this is not GRIB at all\n");
  // A metgrid name with an escape character in it, named by a field's refusal.
  std::string escaped_names = kVtable;
  for (size_t at; (at = escaped_names.find("| TT ")) != std::string::npos;) escaped_names.replace(at, 5, "| T\x1bT");
  spit(work("Vtable.esc"), escaped_names);
  const std::string out = work("out.int");
  struct Case {
    const char* what;
    std::string vtable, out, input, message;
  };
  const std::vector<Case> cases = {
      {"Vtable", work("no\nvt"), out, fx("g1_tt500.grb"),
       "cannot read Vtable " + work("no") + "\\nvt: No such file or directory (os error 2)"},
      {"input", work("Vtable"), out, work("in\n.grb"),
       "cannot open " + work("in") + "\\n.grb: No such file or directory (os error 2)"},
      {"input read", work("Vtable"), out, work("text\r\t.grb"),
       work("text") + "\\r\\t.grb does not begin with a GRIB envelope"},
      {"output", work("Vtable"), work("no\ndir") + "/out.int", fx("g1_tt500.grb"),
       "cannot write " + work("no") + "\\ndir/out.int: cannot create the temporary file " + work("no") +
           "\\ndir/.brastel-<pid>-<n>.tmp: No such file or directory (os error 2)"},
      {"name", work("Vtable.esc"), out, fx("g2_shape2.grb"),
       fx("g2_shape2.grb") + ": field T\\u{1b}T: unknown GRIB2 shape-of-earth code 2; WPS's rd_grib2.F stops here too"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base(c.out);
    args[1] = c.vtable;
    args.push_back(c.input);
    const Outcome o = brastel(args);
    expect_failure(o, c.message, c.what);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what;
    EXPECT_FALSE(exists(out)) << c.what;
  }
}

// A later field files over an earlier one of its name and level only when both describe the same time.
TEST_F(Brastel, FieldsOfAnotherTimeAreNotFiledOverEarlierOnes) {
  const std::string out = work("times.int");
  const std::string analysis = "2024-01-01T00:00:00Z + 0 h";
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string message;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"same time twice", {fx("g2_tt500.grb"), fx("g2_tt500.grb")}, ""},
      {"same time across editions", {fx("g1_tt500.grb"), fx("g2_tt500.grb")}, ""},
      {"forecast over analysis", {fx("g2_tt500.grb"), fx("g2_tt500_f6.grb")},
       fx("g2_tt500_f6.grb") + ": field TT at level 50000 carries the time 2024-01-01T00:00:00Z + 6 h, but an earlier "
                               "field of that name and level carries " + analysis +
           "; one intermediate file holds one time, so this tool refuses rather than file one over the other"},
      {"next run over GRIB1 analysis", {fx("g1_tt500.grb"), fx("g2_tt500_next_run.grb")},
       fx("g2_tt500_next_run.grb") + ": field TT at level 50000 carries the time 2024-01-01T06:00:00Z + 0 h, but an "
                                     "earlier field of that name and level carries " + analysis +
           "; one intermediate file holds one time, so this tool refuses rather than file one over the other"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base(out);
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    std::remove(out.c_str());
    const Outcome o = brastel(args);
    if (c.message.empty()) {
      EXPECT_EQ(o.status, 0) << c.what << o.err;
      EXPECT_EQ(o.err, "") << c.what;
      EXPECT_NE(o.out.find("\n  \"grib_messages_matched\": 2,\n"), std::string::npos) << c.what << o.out;
      EXPECT_NE(o.out.find("\n  \"records_written\": 1,\n"), std::string::npos) << c.what << o.out;
    } else {
      expect_failure(o, c.message, c.what);
      EXPECT_FALSE(exists(out)) << c.what;
    }
  }
}

// A GRIB2 file is strict as a whole: damage in a later message is reported before a failure of a field
// in an earlier one, as a parse of the whole file would report it.
TEST_F(Brastel, ALaterDamagedMessageIsReportedBeforeAnEarlierFieldFailure) {
  const std::string field_failure = slurp(fx("g2_shape2.grb"));
  std::string damaged = slurp(fx("g2_tt500.grb"));
  damaged[7] = 3;  // the edition octet
  spit(work("failing_field_then_damage.grb"), field_failure + damaged);
  spit(work("failing_field_then_intact.grb"), field_failure + slurp(fx("g2_tt500.grb")));
  const std::string out = work("never.int");
  std::vector<std::string> args = base(out);
  args.push_back(work("failing_field_then_damage.grb"));
  expect_failure(brastel(args), work("failing_field_then_damage.grb") + ": Parse(\"Unsupported GRIB edition: 3\")",
                 "damage after a failing field");
  args.back() = work("failing_field_then_intact.grb");
  expect_failure(brastel(args),
                 work("failing_field_then_intact.grb") +
                     ": field TT: unknown GRIB2 shape-of-earth code 2; WPS's rd_grib2.F stops here too",
                 "an intact message after a failing field");
  EXPECT_FALSE(exists(out));
}

// An input is read in the edition of its first message. A GRIB1 message after GRIB2 ones is refused as
// what it is, where it is; GRIB2 messages after GRIB1 ones are passed over with the GRIB1 scan's warning.
TEST_F(Brastel, OneInputHoldingBothEditions) {
  const std::string g1 = slurp(fx("g1_tt500.grb")), g2 = slurp(fx("g2_tt500.grb"));
  spit(work("g2_then_g1.grb"), g2 + g1);
  spit(work("g1_then_g2.grb"), g1 + g2);
  const std::string out = work("editions.int");
  std::remove(out.c_str());
  std::vector<std::string> args = base(out);
  args.push_back(work("g2_then_g1.grb"));
  expect_failure(brastel(args),
                 work("g2_then_g1.grb") + ": Parse(\"GRIB edition 1 message at byte " + std::to_string(g2.size()) +
                     " of an input read as GRIB2 (the edition of its first message); an input holds messages of one "
                     "edition\")",
                 "GRIB1 after GRIB2");
  EXPECT_FALSE(exists(out));
  args.back() = work("g1_then_g2.grb");
  const Outcome o = brastel(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("failed to parse GRIB1 message at offset " + std::to_string(g1.size()) +
                       ": Parse error: Expected GRIB edition 1, found edition 2"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(exists(out));
}

uint32_t be24(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 16) | (uint32_t(uint8_t(b[at + 1])) << 8) | uint32_t(uint8_t(b[at + 2]));
}

// Damaged copies of a valid GRIB1 message, each breaking one thing the converter reports on its own.
TEST_F(Brastel, Grib1MessageFailuresNameTheField) {
  const std::string good = slurp(fx("g1_tt500.grb"));
  const size_t gds = 8 + be24(good, 8);
  const size_t gds_len = be24(good, gds);
  const size_t bds = gds + gds_len;
  ASSERT_LT(bds + 11, good.size());

  std::string scan = good;
  scan[gds + 27] = static_cast<char>(uint8_t(scan[gds + 27]) | 0x01);  // a reserved scanning-mode bit
  spit(work("scan.grb"), scan);
  std::string wide = good;
  wide[bds + 10] = 64;  // more bits per value than the section holds
  spit(work("wide.grb"), wide);
  std::string no_gds = good.substr(0, gds) + good.substr(bds);
  no_gds[8 + 7] = static_cast<char>(uint8_t(no_gds[8 + 7]) & ~0x80);
  const uint32_t total = static_cast<uint32_t>(no_gds.size());
  no_gds[4] = static_cast<char>(total >> 16);
  no_gds[5] = static_cast<char>(total >> 8);
  no_gds[6] = static_cast<char>(total);
  spit(work("nogds.grb"), no_gds);

  const std::string out = work("never.int");
  struct Case {
    std::string input, prefix;
  };
  const Case cases[] = {
      {work("scan.grb"), work("scan.grb") + ": coordinates for TT failed: Unpack(\"GRIB1 scanning mode 0x01 sets "
                                            "reserved bit(s) 0x01\")"},
      {work("wide.grb"), work("wide.grb") + ": unpacking TT failed: Unpack(\""},
      {work("nogds.grb"), work("nogds.grb") + ": field TT has no GDS"},
      {fx("g2_reduced.grb"), fx("g2_reduced.grb") + ": field TT is on a reduced Gaussian grid, which this tool does "
                                                  "not write to the intermediate format"},
  };
  for (const auto& c : cases) {
    auto args = base(out);
    args.push_back(c.input);
    const Outcome o = brastel(args);
    EXPECT_EQ(o.status, 1) << c.input;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("brastel: " + c.prefix, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(exists(out));
  }
}

// Grids whose points the intermediate format cannot carry are refused by their kind before a value is
// decoded: the reduced lat/lon sample would otherwise pass as a regular grid of 65535 columns, and the
// others fail on their payload's size or a sanity limit.
TEST_F(Brastel, GridKindsTheFormatCannotCarryAreRefusedByName) {
  const std::string out = work("never.int");
  struct Case {
    std::string input, kind;
  };
  const Case cases[] = {
      {"g1_reduced_ll.grb", "on a reduced lat/lon grid"},
      {"g1_reduced_gg.grb", "on a reduced Gaussian grid"},
      {"g1_reduced_rotated_gg.grb", "on a reduced rotated Gaussian grid (GRIB1 data representation type 14)"},
      {"g1_rotated_ll.grb", "on a rotated lat/lon grid (GRIB1 data representation type 10)"},
      {"g1_sh.grb", "a spherical harmonic (spectral) field (GRIB1 data representation type 50)"},
      {"g2_reduced_ll.grb", "on a reduced lat/lon grid"},
      {"g2_reduced.grb", "on a reduced Gaussian grid"},
      {"g2_reduced_rotated_gg.grb", "on a reduced rotated Gaussian grid"},
      {"g2_sh.grb", "a spherical harmonic (spectral) field (grid definition template 3.50)"},
  };
  for (const auto& c : cases) {
    auto args = base(out);
    args.push_back(fx(c.input));
    std::remove(out.c_str());
    expect_failure(brastel(args),
                   fx(c.input) + ": field TT is " + c.kind + ", which this tool does not write to the intermediate format",
                   c.input);
    EXPECT_FALSE(exists(out)) << c.input;
  }
}

// A grid of zero spacing passes every test of uniform spacing, but would be written with all its rows, or all
// its columns, at one place.
TEST_F(Brastel, GridsOfZeroIncrementAreRefused) {
  const std::string out = work("never.int");
  const std::string rows =
      "grid has a latitude increment of 0 deg: all 31 rows lie on the parallel of row 0, which is no lat-lon grid.  "
      "Writing DELTALAT 0 would put every row at one latitude, so this tool refuses";
  const std::string columns =
      "grid has a longitude increment of 0 deg: all 16 columns lie on the meridian of column 0, which is no lat-lon "
      "grid.  Writing DELTALON 0 would put every column at one longitude, so this tool refuses";
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"g1_zero_dlat.grb", rows},
      {"g2_zero_dlon.grb", columns},
  };
  for (const auto& c : cases) {
    auto args = base(out);
    args.push_back(fx(c.input));
    std::remove(out.c_str());
    expect_failure(brastel(args), fx(c.input) + ": field TT: " + c.message, c.input);
    EXPECT_FALSE(exists(out)) << c.input;
  }
}

// A field that fails does not hide the warnings of damaged messages after it: they come first, as the
// scan of the whole file gave them before any field was converted; and a field of the same grid after the
// failure changes nothing.
TEST_F(Brastel, Grib1WarningsOfLaterMessagesPrecedeAFieldFailure) {
  const std::string good = slurp(fx("g1_tt500.grb"));
  const size_t gds = 8 + be24(good, 8);
  std::string scan = good;
  scan[gds + 27] = static_cast<char>(uint8_t(scan[gds + 27]) | 0x01);  // a reserved scanning-mode bit
  std::string bad = slurp(fx("g1_pmsl.grb"));
  bad[bad.size() - 1] = 'X';
  const std::string path = work("order.grb");
  spit(path, scan + bad + scan + bad);
  auto args = base(work("never.int"));
  args.push_back(path);
  const Outcome o = brastel(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> lines;
  for (size_t at = 0; at < o.err.size();) {
    const size_t end = o.err.find('\n', at);
    lines.push_back(o.err.substr(at, end - at));
    at = end == std::string::npos ? o.err.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << o.err;
  for (int k = 0; k < 2; ++k) {
    const size_t offset = scan.size() + k * (scan.size() + bad.size());
    EXPECT_EQ(lines[k].rfind(fmt::format("Warning: failed to parse GRIB1 message at offset {}: Parse error: ", offset), 0), 0u)
        << lines[k];
  }
  EXPECT_EQ(lines[2], "brastel: " + path + ": coordinates for TT failed: Unpack(\"GRIB1 scanning mode 0x01 sets reserved "
                      "bit(s) 0x01\")");
  EXPECT_FALSE(exists(work("never.int")));
}

// A projected grid is never a lat/lon grid, whatever its spacing: the polar stereographic grid of 20 m
// spacing lies, by ecCodes' own placement, within the lat/lon tolerance of parallels and meridians, and is
// refused by its kind as the others are, before a value is decoded, in either edition.
TEST_F(Brastel, ProjectedGridsAreRefusedByTheirKindWhateverTheirSpacing) {
  const Outcome listed = fixture_script({"points", fx("g2_polar_20m.grb")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::pair<double, double>> points;
  for (size_t at = 0; at < listed.out.size();) {
    const size_t end = listed.out.find('\n', at);
    const std::string line = listed.out.substr(at, end - at);
    const size_t blank = line.find(' ');
    points.emplace_back(std::stod(line.substr(0, blank)), std::stod(line.substr(blank + 1)));
    at = end == std::string::npos ? listed.out.size() : end + 1;
  }
  ASSERT_EQ(points.size(), 16u * 31u);
  double off_parallel = 0, off_meridian = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    off_parallel = std::max(off_parallel, std::fabs(points[k].first - points[k - k % 16].first));
    const double d = std::fmod(points[k].second - points[k % 16].second + 540.0, 360.0) - 180.0;
    off_meridian = std::max(off_meridian, std::fabs(d));
  }
  EXPECT_LT(off_parallel, 1e-4);
  EXPECT_LT(off_meridian, 1e-4);

  const std::string out = work("never.int");
  struct Case {
    std::vector<std::string> inputs;
    std::string kind;
  };
  const Case cases[] = {
      {{"g2_polar_20m.grb"}, "on a polar stereographic grid of 16 x 31 points (grid definition template 3.20)"},
      {{"g2_polar_zero.grb"}, "on a polar stereographic grid of 16 x 31 points (grid definition template 3.20)"},
      {{"g2_lambert.grb"}, "on a Lambert conformal grid of 5 x 4 points (grid definition template 3.30)"},
      {{"g2_mercator.grb"}, "on a Mercator grid of 16 x 31 points (grid definition template 3.10)"},
      {{"g2_spaceview.grb"}, "on a space view perspective grid of 16 x 31 points (grid definition template 3.90)"},
      {{"g1_lambert.grb"}, "on a Lambert conformal grid of 5 x 4 points (GRIB1 data representation type 3)"},
      // After a field that converts: one such field ends the run.
      {{"g1_tt500.grb", "g1_polar.grb"},
       "on a polar stereographic grid of 16 x 31 points (GRIB1 data representation type 5)"},
  };
  for (const auto& c : cases) {
    auto a = base(out);
    for (const auto& input : c.inputs) a.push_back(fx(input));
    std::remove(out.c_str());
    expect_failure(brastel(a),
                   fx(c.inputs.back()) + ": field TT is " + c.kind +
                       ", which this tool does not write to the intermediate format",
                   c.inputs.back());
    EXPECT_FALSE(exists(out)) << c.inputs.back();
  }
  // A template the decoder does not place keeps the decoder's message form.
  auto a = base(out);
  a.push_back(fx("g2_template12.grb"));
  expect_failure(brastel(a),
                 fx("g2_template12.grb") + ": field TT: Unsupported grid definition (Section 3; supporting it needs "
                                           "this template's point placement implemented in grib2/grid) template: 12",
                 "g2_template12.grb");
  EXPECT_FALSE(exists(out));
}

// A field over the decoder's point limit is refused before it is decoded, with its size and the limit.
TEST_F(Brastel, FieldsOverThePointLimitAreRefusedWithTheirSize) {
  const std::string out = work("never.int");
  struct Case {
    std::string input, limit;
  };
  const Case cases[] = {{"g2_huge.grb", "100000000"}, {"g1_huge.grb", "99999999"}};
  for (const auto& c : cases) {
    auto a = base(out);
    a.push_back(fx(c.input));
    expect_failure(brastel(a),
                   fx(c.input) + ": field TT has 103694400 points (14400 x 7201); brastel decodes at most " + c.limit +
                       " points a field",
                   c.input);
    EXPECT_FALSE(exists(out)) << c.input;
  }
}

TEST_F(Brastel, OutputNamingAnInputIsRefusedAndTheInputSurvives) {
  const std::string copy = work("input_copy.grb");
  spit(copy, slurp(fx("g1_tt500.grb")));
  const std::string before = slurp(copy);
  const std::string link = work("input_link.grb");
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);
  Outcome o = brastel([&] {
    auto a = base(link);
    a.push_back(copy);
    return a;
  }());
  expect_failure(o, "--out " + link + " is the same file as the GRIB input " + copy + "; writing it would destroy that input",
                 "out is input");
  EXPECT_EQ(slurp(copy), before);
  o = brastel([&] {
    auto a = base(work("Vtable"));
    a.push_back(copy);
    return a;
  }());
  expect_failure(o, "--out " + work("Vtable") + " is the same file as the Vtable " + work("Vtable") +
                        "; writing it would destroy the Vtable",
                 "out is Vtable");
  EXPECT_EQ(slurp(work("Vtable")), kVtable);
}

// The report is written to standard output; an output that is that stream, by any name, is refused before
// the Vtable or any input is read, and the stream gets nothing.
TEST_F(Brastel, AnOutputThatIsStandardOutputIsRefused) {
  const std::string redirected = work("x.int");
  const std::string link = work("x_link.int");
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(redirected.c_str(), link.c_str()), 0);
  struct Case {
    std::string named;
    bool vtable_missing;  // never read: the refusal comes first
  };
  const Case cases[] = {{"/dev/stdout", false}, {"/dev/stdout", true}, {"/proc/self/fd/1", false},
                        {redirected, false},    {link, false}};
  for (const auto& [named, vtable_missing] : cases) {
    auto args = base(named);
    if (vtable_missing) args[1] = work("Vtable.missing");
    args.push_back(fx("g1_tt500.grb"));
    const Outcome o = brastel(args, redirected);
    EXPECT_EQ(o.status, 1) << named;
    EXPECT_EQ(o.err, "brastel: --out " + named +
                         " is this program's standard output, where the report is written; the report would corrupt "
                         "the intermediate file, so give --out a file of its own\n")
        << named;
    EXPECT_EQ(slurp(redirected), "") << named;
  }
  // Another file beside it is written as usual, and the report goes to the stream.
  auto args = base(work("other.int"));
  args.push_back(fx("g1_tt500.grb"));
  const Outcome o = brastel(args, redirected);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(redirected).rfind("{\n  \"schema\": \"tovra.zd-wps.brastel/v2\",\n", 0), 0u);
  EXPECT_TRUE(exists(work("other.int")));
}

TEST_F(Brastel, WriteFailuresAreNotSuccess) {
  Outcome o = brastel([&] {
    auto a = base("/dev/full");
    a.push_back(fx("g1_tt500.grb"));
    return a;
  }());
  expect_failure(o, "flushing /dev/full: No space left on device (os error 28)", "full device");
  o = brastel([&] {
    auto a = base(work("no/such/dir/out.int"));
    a.push_back(fx("g1_tt500.grb"));
    return a;
  }());
  expect_failure(o,
                 "cannot write " + work("no/such/dir/out.int") + ": cannot create the temporary file " +
                     work("no/such/dir/.brastel-<pid>-<n>.tmp") + ": No such file or directory (os error 2)",
                 "missing directory");
  // The file is complete, but the report cannot be delivered: that is no success either.
  o = brastel([&] {
    auto a = base(work("report_lost.int"));
    a.push_back(fx("g1_tt500.grb"));
    return a;
  }(), "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "brastel: writing the report to standard output: No space left on device (os error 28)\n");
}

// The output is written beside itself and renamed into place: a run that fails while writing (here at a
// file-size limit, as on a full disk) leaves the file that stood there whole, or nothing where none stood,
// and no temporary file; a run that succeeds replaces it, through a link into the file the link names.
TEST_F(Brastel, AFailedWriteLeavesTheEarlierOutputWhole) {
  const std::vector<std::string> inputs = {fx("g1_tt500.grb"), fx("g1_pmsl.grb"), fx("g1_t2m.grb"),
                                           fx("g2_tt700_bitmap_shape0.grb"), fx("g2_rh2m_northward.grb"),
                                           fx("g1_tt300_northward.grb")};
  const auto args_for = [&](const std::string& out, const std::vector<std::string>& grib) {
    auto a = base(out);
    a.insert(a.end(), grib.begin(), grib.end());
    return a;
  };
  // What a successful run writes, and a smaller earlier output of another run.
  const std::string fresh = work("fresh.int");
  ASSERT_EQ(brastel(args_for(fresh, inputs)).status, 0);
  const std::string full = slurp(fresh);
  const std::string earlier_out = work("earlier.int");
  ASSERT_EQ(brastel(args_for(earlier_out, {fx("g2_tt500.grb")})).status, 0);
  const std::string earlier = slurp(earlier_out);
  // The limit stops the one write of the buffered records part way.
  const rlim_t limit = 1024;
  ASSERT_GT(full.size(), limit + 512);
  ASSERT_LT(earlier.size(), limit);

  ::mkdir(work("elsewhere").c_str(), 0755);
  struct Case {
    const char* what;
    std::string out;       // the path given to --out
    std::string file;      // the file that holds the output
    bool earlier_present;
  };
  const Case cases[] = {
      {"a regular file", work("out/regular.int"), work("out/regular.int"), true},
      {"no file yet", work("out/new.int"), work("out/new.int"), false},
      {"a link to a file in another directory", work("out/link.int"), work("elsewhere/target.int"), true},
  };
  for (const Case& c : cases) {
    ::mkdir(work("out").c_str(), 0755);
    if (c.earlier_present) spit(c.file, earlier);
    if (c.out != c.file) {
      std::remove(c.out.c_str());
      ASSERT_EQ(::symlink(c.file.c_str(), c.out.c_str()), 0) << c.what;
    }
    ::chmod(c.file.c_str(), 0600);
    const auto names_before = directory_names(work("out"));
    const auto elsewhere_before = directory_names(work("elsewhere"));

    const Outcome failed = brastel_limited(args_for(c.out, inputs), limit);
    expect_failure(failed, "flushing " + c.out + ": " + common::os_error_text(EFBIG), c.what);
    const std::optional<std::string> left = slurp_if_present(c.file);
    EXPECT_TRUE(left == (c.earlier_present ? std::optional<std::string>(earlier) : std::nullopt))
        << c.what << ": " << (left ? std::to_string(left->size()) + " bytes" : "no file");
    EXPECT_EQ(directory_names(work("out")), names_before) << c.what;
    EXPECT_EQ(directory_names(work("elsewhere")), elsewhere_before) << c.what;

    const Outcome done = brastel(args_for(c.out, inputs));
    ASSERT_EQ(done.status, 0) << c.what << done.err;
    EXPECT_TRUE(slurp(c.file) == full) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(c.out.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.out != c.file) << c.what;
    // The output's permission bits are those of a file created with 0666 under the umask.
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << c.what;
    EXPECT_EQ(directory_names(work("out")).size(), names_before.size() + (c.earlier_present ? 0 : 1)) << c.what;
    EXPECT_EQ(directory_names(work("elsewhere")), elsewhere_before) << c.what;
    spawn({"/bin/rm", "-rf", work("out"), c.file});
  }
}

// A file the user may not write is not replaced by a rename either, directly or through a link: the run
// is refused as opening it would be, and the file and its directory stay as they were.
TEST_F(Brastel, AReadOnlyOutputIsRefusedAndKept) {
  // The superuser runs the program as another user, for whom the bits count; the directory is writable to
  // it, so only the file's own bits refuse.
  const std::optional<uid_t> user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
  ::mkdir(work("ro").c_str(), 0777);
  ::chmod(work("ro").c_str(), 0777);
  const std::string file = work("ro/kept.int"), link = work("ro/link.int");
  spit(file, "earlier output");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const auto names = directory_names(work("ro"));
  for (const std::string& out : {file, link}) {
    auto args = base(out);
    args.push_back(fx("g1_tt500.grb"));
    expect_failure(brastel_limited(args, RLIM_INFINITY, user), "cannot write " + out + ": " + common::os_error_text(EACCES),
                   out);
    EXPECT_EQ(slurp(file), "earlier output") << out;
    EXPECT_EQ(directory_names(work("ro")), names) << out;
  }
}

// What cannot be replaced by a rename is written in place: a FIFO gets the bytes a regular output gets and
// stays a FIFO.
TEST_F(Brastel, AFifoOutputIsWrittenInPlace) {
  auto args = base(work("regular.int"));
  args.push_back(fx("g1_tt500.grb"));
  args.push_back(fx("g2_tt700_bitmap_shape0.grb"));
  ASSERT_EQ(brastel(args).status, 0);
  const std::string want = slurp(work("regular.int"));
  const std::string fifo = work("fifo.int");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string got;
  std::thread reader([&] { got = slurp(fifo); });
  args[7] = fifo;
  const Outcome o = brastel(args);
  reader.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(got == want);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A GRIB2 isobaric level whose first-surface scale factor is marked missing beside a present value is the
// unscaled value, as ecCodes reads it; with the value missing too, the plain reading stands:
// 4294967295 x 10^127, beyond every 32-bit float.
TEST_F(Brastel, AMissingFirstSurfaceScaleFactorReadsAsScaleZero) {
  const auto eccodes_level_pa = [&](const std::string& grib) {
    const Outcome o = spawn({"/usr/bin/grib_get", "-p", "level", grib});
    EXPECT_EQ(o.status, 0) << o.err;
    return 100.0 * std::stod(o.out);
  };
  struct Case {
    const char* grib;
    double xlvl;
  };
  const Case cases[] = {
      {"g2_tt500_scale_missing.grb", eccodes_level_pa(fx("g2_tt500_scale_missing.grb"))},
      {"g2_tt_surface_missing.grb", 4294967295.0 * std::pow(10.0, 127)},
  };
  for (const Case& c : cases) {
    const std::string out = work("levels.int");
    auto args = base(out);
    args.push_back(fx(c.grib));
    const Outcome o = brastel(args);
    ASSERT_EQ(o.status, 0) << c.grib << o.err;
    const float xlvl = static_cast<float>(c.xlvl);
    const std::string xlvl_json = std::isinf(xlvl) ? "Infinity" : fmt::format("{}", static_cast<double>(xlvl));
    spit(work("levels.expect.json"),
         fmt::format("{{\"hdate\": \"2024-01-01_00:00:00\", \"map_source\": \"NCEP GFS Analysis\", \"records\": "
                     "[{{\"field\": \"TT\", \"units\": \"K\", \"desc\": \"Temperature\", \"xlvl\": {}, \"grib\": "
                     "\"{}\", \"ni\": 6, \"earth_radius\": {}}}]}}",
                     xlvl_json, fx(c.grib), radius_text(0x45C719D6)));
    const Outcome checked = fixture_script({"check", out, work("levels.expect.json")});
    EXPECT_EQ(checked.status, 0) << c.grib << checked.out << checked.err;
  }
}

TEST_F(Brastel, SkippedGrib1MessageWarnsAndTheRunGoesOn) {
  // A good message, then a copy whose end marker is damaged.
  std::string good = slurp(fx("g1_tt500.grb"));
  std::string bad = slurp(fx("g1_pmsl.grb"));
  ASSERT_GT(bad.size(), 4u);
  bad[bad.size() - 1] = 'X';
  const std::string path = work("skip.grb");
  spit(path, good + bad);
  const std::string out = work("skip.int");
  const Outcome o = brastel([&] {
    auto a = base(out);
    a.push_back(path);
    return a;
  }());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.rfind(fmt::format("Warning: failed to parse GRIB1 message at offset {}: Parse error: ", good.size()), 0), 0u)
      << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  EXPECT_NE(o.out.find("\n  \"grib_messages_read\": 1,\n"), std::string::npos) << o.out;
  expect_json_report(o, "skip");
}

// Every GRIB1 message skipped with a warning is counted in the report, beside the messages read, so that a
// pipeline reading the report sees the loss: a message cut part-way (the next one starts inside its length),
// one whose BDS runs past the end of the file, and a file with both.
TEST_F(Brastel, SkippedGrib1MessagesAreCountedInTheReport) {
  const std::string tt500 = slurp(fx("g1_tt500.grb")), pmsl = slurp(fx("g1_pmsl.grb")),
                    t2m = slurp(fx("g1_t2m.grb")), tt850 = slurp(fx("g1_tt850_bitmap.grb"));
  const std::string cut = pmsl.substr(0, pmsl.size() / 2);
  // The BDS length of the file's last message made larger than what is left of the file.
  std::string long_bds = tt850;
  {
    const size_t gds = 8 + be24(long_bds, 8);
    const size_t bds = gds + be24(long_bds, gds) + (uint8_t(long_bds[8 + 7]) & 0x40 ? be24(long_bds, gds + be24(long_bds, gds)) : 0);
    ASSERT_LT(bds + 3, long_bds.size());
    long_bds[bds] = '\x7f';
  }
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    uint64_t read, skipped;
    const char* fault;  // in the first warning
    const char* fields;  // the report's list
  };
  const Case cases[] = {
      {"no damage", {tt500, pmsl}, 2, 0, "", "{\"field\": \"PMSL\", \"levels\": 1},\n    {\"field\": \"TT\", \"levels\": 1}"},
      {"cut part-way", {tt500, cut, t2m}, 2, 1, "", "{\"field\": \"TT\", \"levels\": 2}"},
      {"BDS past the file", {tt500, long_bds}, 1, 1, "BDS section length", "{\"field\": \"TT\", \"levels\": 1}"},
      {"both", {cut, tt500, t2m, long_bds}, 2, 2, "", "{\"field\": \"TT\", \"levels\": 2}"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (const auto& piece : c.pieces) bytes += piece;
    const std::string path = work("skipped.grb"), out = work("skipped.int");
    spit(path, bytes);
    auto a = base(out);
    a.push_back(path);
    const Outcome o = brastel(a);
    ASSERT_EQ(o.status, 0) << c.what << o.err;
    EXPECT_EQ(uint64_t(std::count(o.err.begin(), o.err.end(), '\n')), c.skipped) << c.what << o.err;
    for (size_t at = 0; at < o.err.size(); at = o.err.find('\n', at) + 1) {
      EXPECT_EQ(o.err.compare(at, 48, "Warning: failed to parse GRIB1 message at offset"), 0) << c.what << o.err;
    }
    EXPECT_NE(o.err.find(c.fault), std::string::npos) << c.what << o.err;
    const std::string counts = fmt::format("\n  \"grib_messages_read\": {},\n  \"grib_messages_skipped\": {},\n"
                                           "  \"grib_messages_matched\": {},\n",
                                           c.read, c.skipped, c.read);
    EXPECT_NE(o.out.find(counts), std::string::npos) << c.what << o.out;
    EXPECT_NE(o.out.find(std::string("\"fields\": [\n    ") + c.fields + "\n  ],"), std::string::npos) << c.what << o.out;
    expect_json_report(o, "skipped");
  }
}

// A damaged GRIB2 message is not skipped: it fails its file, so nothing is lost without a word.
TEST_F(Brastel, ACutGrib2MessageFailsTheRun) {
  const std::string tt500 = slurp(fx("g2_tt500.grb")), rh = slurp(fx("g2_rh2m_northward.grb"));
  const std::string path = work("cut2.grb"), out = work("never.int");
  spit(path, tt500 + rh.substr(0, rh.size() / 2));
  auto a = base(out);
  a.push_back(path);
  expect_failure(brastel(a),
                 fmt::format("{}: Parse(\"GRIB2 envelope ending at {} exceeds file length {}\")", path,
                             tt500.size() + rh.size(), tt500.size() + rh.size() / 2),
                 "cut GRIB2");
  EXPECT_FALSE(exists(out));
}

// HDATE holds 24 bytes of the --date text: cut between characters, never inside a UTF-8 sequence, and
// padded with blanks; the report's hdate is the text as given.
TEST_F(Brastel, DateIsCutBetweenCharactersAndPadded) {
  struct Case {
    std::string date, hdate;
  };
  const Case cases[] = {
      {"2024-01-01_00:00:00", "2024-01-01_00:00:00     "},
      {"2024-01-01_00:00:00.0000_EXTRA", "2024-01-01_00:00:00.0000"},
      {"2024-01-01_00:00:00_\xC3\xA9\xC3\xA9", "2024-01-01_00:00:00_\xC3\xA9\xC3\xA9"},        // 24 bytes whole
      {"2024-01-01_00:00:00_\xC3\xA9\xE2\x82\xAC", "2024-01-01_00:00:00_\xC3\xA9  "},          // a euro sign astride
      {"2024-01-01_00:00:00__\xF0\x9F\x98\x80!", "2024-01-01_00:00:00__   "},                  // a 4-byte character
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& c : cases) {
    const std::string out = work("date.int");
    std::vector<std::string> a = {"--vtable", work("Vtable"), "--date", c.date, "--map-source", "ncep-gfs", "--out",
                                  out, fx("g1_tt500.grb")};
    const Outcome o = brastel(a);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string file = slurp(out);
    // The version record (4 + 4 + 4 bytes), then the header record's length marker.
    ASSERT_GT(file.size(), 16u + 24u);
    EXPECT_EQ(file.substr(16, 24), c.hdate) << c.date;
    EXPECT_NE(o.out.find("\n  \"hdate\": \"" + c.date + "\",\n"), std::string::npos) << o.out;
  }
}

// FIELD (9 bytes), UNITS (25) and DESC (46) hold the Vtable's texts cut between characters, never inside a
// UTF-8 sequence, and padded with blanks.
TEST_F(Brastel, VtableTextsAreCutBetweenCharacters) {
  struct Case {
    std::string name, units, desc;  // as the Vtable gives them
    std::string field, units_item, desc_item;  // as the header holds them
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {"TT", "K", "Temperature", "TT       ", "K" + std::string(24, ' '), "Temperature" + std::string(35, ' ')},
      // A three-byte character astride each item's end is left out whole.
      {"TTTTTTTT" + euro, std::string(23, 'u') + euro, std::string(44, 'd') + euro, "TTTTTTTT ",
       std::string(23, 'u') + "  ", std::string(44, 'd') + "  "},
      // One that ends exactly at the item's end is kept.
      {"TTTTTT" + euro, std::string(22, 'u') + euro, std::string(43, 'd') + euro + "tail", "TTTTTT" + euro,
       std::string(22, 'u') + euro, std::string(43, 'd') + euro},
  };
  for (const auto& c : cases) {
    spit(work("Vtable.texts"), "11|100|*||" + c.name + "|" + c.units + "|" + c.desc + "|0|0|0|100|\n");
    const std::string out = work("texts.int");
    std::vector<std::string> args = base(out);
    args[1] = work("Vtable.texts");
    args.push_back(fx("g1_tt500.grb"));
    const Outcome o = brastel(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string file = slurp(out);
    // The version record (4 + 4 + 4 bytes), then the header record's length marker.
    ASSERT_GT(file.size(), 16u + 140u);
    EXPECT_EQ(file.substr(16 + 60, 9), c.field) << c.name;
    EXPECT_EQ(file.substr(16 + 69, 25), c.units_item) << c.units;
    EXPECT_EQ(file.substr(16 + 94, 46), c.desc_item) << c.desc;
  }
}

}  // namespace
}  // namespace brastel
