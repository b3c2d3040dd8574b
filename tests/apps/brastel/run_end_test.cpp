// How a brastel conversion ends when its surroundings stop it: a terminating signal while the intermediate
// file is being written, a file-size limit. Either way the temporary file goes, the file that stood at the
// output stays as it was, and the status tells the cause (the signal's own, or 1 with the failed write's
// error line).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using tovra_test::ChildSetup;
using tovra_test::quote;
using tovra_test::slurp;
using tovra_test::spit;

const std::string kRunEndProgram = TOVRA_BRASTEL_PROGRAM;
const fs::path kRunEndWork = fs::path(TOVRA_BINARY_DIR) / "brastel_run_end_test";

constexpr int kLevels = 30;

const char* kRunEndVtable =
    "GRIB1| Level| From |  To  | metgrid  | metgrid | metgrid                                 |GRIB2|GRIB2|GRIB2|GRIB2|\n"
    "Param| Type |Level1|Level2| Name     | Units   | Description                             |Discp|Catgy|Param|Level|\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n"
    "  11 | 100  |   *  |      | TT       | K       | Temperature                             |  0  |  0  |  0  | 100 |\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n";

// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> run_end_directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RunEnd : public ::testing::Test {
 protected:
  // A quarter-degree global field of constant temperature at 30 pressure levels, written by ecCodes: a few
  // hundred bytes of GRIB that convert into about 125 MB, long enough to catch the writer at work.
  static void SetUpTestSuite() {
    fs::remove_all(kRunEndWork);
    fs::create_directories(kRunEndWork);
    std::string rules = "set dataDate = 20240101;\nset dataTime = 0;\nset indicatorOfParameter = 11;\n"
                        "set indicatorOfTypeOfLevel = 100;\nset bitsPerValue = 0;\nset Ni = 1440;\nset Nj = 721;\n"
                        "set latitudeOfFirstGridPointInDegrees = 90;\nset longitudeOfFirstGridPointInDegrees = 0;\n"
                        "set latitudeOfLastGridPointInDegrees = -90;\n"
                        "set longitudeOfLastGridPointInDegrees = 359.75;\n"
                        "set iDirectionIncrementInDegrees = 0.25;\nset jDirectionIncrementInDegrees = 0.25;\n";
    for (int k = 0; k < kLevels; ++k) {
      rules += "set level = " + std::to_string(1000 - 25 * k) + ";\nwrite \"" + (kRunEndWork / "levels.grb").string() +
               "\";\n";
    }
    spit(kRunEndWork / "levels.filter", rules);
    ASSERT_EQ(tovra_test::shell("grib_filter " + quote((kRunEndWork / "levels.filter").string()) +
                                " /usr/share/eccodes/samples/GRIB1.tmpl"),
              0);
    spit(kRunEndWork / "Vtable", kRunEndVtable);
  }

  // A directory for the running test, holding the output "out.int" of an earlier run.
  static fs::path output_dir() {
    const fs::path dir = kRunEndWork / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    spit(dir / "out" / "out.int", "the earlier output");
    return dir;
  }

  static pid_t start(const fs::path& dir, ChildSetup setup = {}) {
    setup.stdout_path = (dir / "stdout.txt").string();
    setup.stderr_path = (dir / "stderr.txt").string();
    return tovra_test::start_child({kRunEndProgram, "--vtable", (kRunEndWork / "Vtable").string(), "--date", "2024-01-01_00:00:00",
                                    "--map-source", "ncep-gfs", "--out", (dir / "out" / "out.int").string(),
                                    (kRunEndWork / "levels.grb").string()},
                                   setup);
  }
};

// The conversion is stopped as soon as its temporary file appears and, still holding it, is sent the signal:
// the temporary file goes, the earlier output stays, and the run ends with the signal's own status.
TEST_F(RunEnd, TerminatingSignalRemovesTheTemporaryFile) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dir = output_dir();
    tovra_test::CreationWatch watch((dir / "out").string());
    ASSERT_TRUE(watch.valid());
    const pid_t pid = start(dir);
    ASSERT_GT(pid, 0);
    const std::string temporary = watch.next(".brastel-");
    ASSERT_FALSE(temporary.empty()) << "no temporary file appeared";
    ASSERT_TRUE(tovra_test::stop_child(pid)) << "the conversion ended before it could be stopped";
    ASSERT_TRUE(fs::exists(dir / "out" / temporary)) << "the conversion had already renamed its output";
    EXPECT_EQ(slurp(dir / "out" / "out.int"), "the earlier output");

    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const tovra_test::ChildEnd end = tovra_test::wait_child(pid);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.signal, sig) << "exit status " << end.exit_status << ": " << slurp(dir / "stderr.txt");
    EXPECT_EQ(slurp(dir / "stdout.txt"), "");
    EXPECT_EQ(run_end_directory_names(dir / "out"), std::vector<std::string>{"out.int"});
    EXPECT_EQ(slurp(dir / "out" / "out.int"), "the earlier output");
  }
}

// Under a file-size limit the write past it fails with EFBIG and the record it was writing is named; the
// limit's signal does not end the run.
TEST_F(RunEnd, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  const fs::path dir = output_dir();
  ChildSetup setup;
  setup.file_size_limit = 1 << 20;
  const tovra_test::ChildEnd end = tovra_test::wait_child(start(dir, setup));
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_status, 1);
  EXPECT_EQ(slurp(dir / "stdout.txt"), "");
  // The first record written is the highest pressure level's.
  EXPECT_EQ(slurp(dir / "stderr.txt"), "brastel: writing TT at level 100000: File too large (os error 27)\n");
  EXPECT_EQ(run_end_directory_names(dir / "out"), std::vector<std::string>{"out.int"});
  EXPECT_EQ(slurp(dir / "out" / "out.int"), "the earlier output");
}

// A run let alone converts the whole field set: the file the signal test interrupts is the one a run writes.
TEST_F(RunEnd, UninterruptedConversionWritesEveryLevel) {
  const fs::path dir = output_dir();
  const tovra_test::ChildEnd end = tovra_test::wait_child(start(dir));
  ASSERT_EQ(end.exit_status, 0) << slurp(dir / "stderr.txt");
  EXPECT_EQ(run_end_directory_names(dir / "out"), std::vector<std::string>{"out.int"});
  // Five Fortran records per level: 232 bytes of headers and markers, then 4 bytes per point.
  EXPECT_EQ(fs::file_size(dir / "out" / "out.int"), uint64_t{kLevels} * (232 + 4 * 1440 * 721));
}

}  // namespace
