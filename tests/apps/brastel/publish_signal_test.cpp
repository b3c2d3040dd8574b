// How brastel publishes its output: the report is delivered before the written file is renamed over the
// one at --out, so a report that cannot be written (a full device, standard output closed, a reader that has
// gone) fails the run with the earlier file whole; and a terminating signal sent by strace at the temporary
// file's creation or at its rename ends the run with the signal's status, the earlier file or the new one
// whole and no temporary file left.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/injected_signal.h"

namespace {

namespace fs = std::filesystem;
using tovra_test::slurp;
using tovra_test::spit;

const std::string kPublishingBrastel = TOVRA_BRASTEL_PROGRAM;
const fs::path kPublishWork = fs::path(TOVRA_BINARY_DIR) / "brastel_publish_test";

const char* kPublishVtable =
    "GRIB1| Level| From |  To  | metgrid  | metgrid | metgrid                                 |GRIB2|GRIB2|GRIB2|GRIB2|\n"
    "Param| Type |Level1|Level2| Name     | Units   | Description                             |Discp|Catgy|Param|Level|\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n"
    "  11 | 100  |   *  |      | TT       | K       | Temperature                             |  0  |  0  |  0  | 100 |\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n";

constexpr const char* kEarlierOutput = "the earlier output";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BrastelPublish : public ::testing::Test {
 protected:
  // A one-degree global temperature field at three pressure levels, written by ecCodes.
  static void SetUpTestSuite() {
    fs::remove_all(kPublishWork);
    fs::create_directories(kPublishWork);
    std::string rules = "set dataDate = 20240101;\nset dataTime = 0;\nset indicatorOfParameter = 11;\n"
                        "set indicatorOfTypeOfLevel = 100;\nset bitsPerValue = 0;\nset Ni = 360;\nset Nj = 181;\n"
                        "set latitudeOfFirstGridPointInDegrees = 90;\nset longitudeOfFirstGridPointInDegrees = 0;\n"
                        "set latitudeOfLastGridPointInDegrees = -90;\n"
                        "set longitudeOfLastGridPointInDegrees = 359;\n"
                        "set iDirectionIncrementInDegrees = 1;\nset jDirectionIncrementInDegrees = 1;\n";
    for (const int level : {1000, 850, 500}) {
      rules += "set level = " + std::to_string(level) + ";\nwrite \"" + (kPublishWork / "levels.grb").string() +
               "\";\n";
    }
    spit(kPublishWork / "levels.filter", rules);
    ASSERT_EQ(tovra_test::shell("grib_filter " + tovra_test::quote((kPublishWork / "levels.filter").string()) +
                                " /usr/share/eccodes/samples/GRIB1.tmpl"),
              0);
    spit(kPublishWork / "Vtable", kPublishVtable);
  }

  // A directory for the running case, its output directory holding the output of an earlier run.
  static fs::path case_dir(const std::string& name) {
    const fs::path dir = kPublishWork / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    spit(dir / "out" / "out.int", kEarlierOutput);
    return dir;
  }

  static std::vector<std::string> argv(const fs::path& dir) {
    return {kPublishingBrastel,   "--vtable", (kPublishWork / "Vtable").string(), "--date", "2024-01-01_00:00:00",
            "--map-source",       "ncep-gfs", "--out", (dir / "out" / "out.int").string(),
            (kPublishWork / "levels.grb").string()};
  }

  static tovra_test::ChildSetup streams(const fs::path& dir) {
    tovra_test::ChildSetup setup;
    setup.stdout_path = (dir / "stdout.txt").string();
    setup.stderr_path = (dir / "stderr.txt").string();
    return setup;
  }
};

// A report that cannot be delivered is a failed run: the error line names why, and the output directory
// holds the earlier file alone.
TEST_F(BrastelPublish, UndeliveredReportLeavesTheEarlierOutput) {
  struct Case {
    const char* name;
    const char* stdout_path;  // empty: closed, or a pipe
    bool closed_pipe;
    const char* reason;
  };
  for (const Case& c : {Case{"full", "/dev/full", false, "No space left on device (os error 28)"},
                        Case{"closed", "", false, "Bad file descriptor (os error 9)"},
                        Case{"pipe", "", true, "Broken pipe (os error 32)"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_dir(std::string("report-") + c.name);
    tovra_test::ChildSetup setup = streams(dir);
    int ends[2] = {-1, -1};
    if (c.closed_pipe) {
      // The reader is gone before the program starts.
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);
      setup.stdout_fd = ends[1];
    } else if (*c.stdout_path) {
      setup.stdout_path = c.stdout_path;
    } else {
      setup.close_stdout = true;
    }
    const pid_t pid = tovra_test::start_child(argv(dir), setup);
    if (c.closed_pipe) ::close(ends[1]);
    const tovra_test::ChildEnd end = tovra_test::wait_child(pid);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_status, 1);
    EXPECT_EQ(slurp(dir / "stderr.txt"), std::string("brastel: writing the report to standard output: ") + c.reason + "\n");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"out.int"});
    const std::string left = slurp(dir / "out" / "out.int");
    EXPECT_TRUE(left == kEarlierOutput) << "expected the earlier output, found " << left.size() << " bytes";
  }
}

// A signal at the temporary file's creation leaves the earlier output; one at its rename, the new output
// (the report already delivered). No temporary file either way.
TEST_F(BrastelPublish, SignalAtEachStepLeavesOneWholeOutput) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = case_dir("signalled");
  const tovra_test::ChildSetup setup = streams(dir);
  ASSERT_EQ(tovra_test::run_traced(argv(dir), setup, dir / "trace.txt", "openat,rename").exit_status, 0)
      << slurp(dir / "stderr.txt");
  const std::string trace = slurp(dir / "trace.txt");
  const std::string report = slurp(dir / "stdout.txt");
  const std::string converted = slurp(dir / "out" / "out.int");
  ASSERT_FALSE(report.empty());
  ASSERT_NE(converted, kEarlierOutput);
  struct Step {
    tovra_test::SyscallMark mark;
    bool renamed;
  };
  for (const Step& step : {Step{{"openat", ".tmp\", O_WRONLY|O_CREAT"}, false}, Step{{"rename", ".tmp\""}, true}}) {
    const int ordinal = tovra_test::call_ordinal(trace, step.mark);
    ASSERT_GT(ordinal, 0) << "no " << step.mark.syscall << " of the temporary file in\n" << trace;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(step.mark.syscall + " #" + std::to_string(ordinal) + ", " + strsignal(sig));
      spit(dir / "out" / "out.int", kEarlierOutput);
      const tovra_test::SignalledRun run =
          tovra_test::run_with_signal_at(argv(dir), setup, dir / "signalled-trace.txt", step.mark, ordinal, sig);
      EXPECT_TRUE(run.hit_mark) << run.trace;
      EXPECT_FALSE(run.end.timed_out);
      EXPECT_EQ(run.end.signal, sig) << "exit status " << run.end.exit_status << ": " << slurp(dir / "stderr.txt");
      EXPECT_EQ(slurp(dir / "stdout.txt"), step.renamed ? report : "");
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"out.int"});
      const std::string left = slurp(dir / "out" / "out.int");
      EXPECT_TRUE(left == (step.renamed ? converted : kEarlierOutput))
          << "expected the " << (step.renamed ? "converted" : "earlier") << " output, found " << left.size()
          << " bytes";
    }
  }
}

// A rename that fails (strace makes it fail with EIO) leaves the earlier output and no temporary file, and
// the line names the temporary and the output; the temporary was flushed before the rename was tried.
TEST_F(BrastelPublish, AFailedRenameLeavesTheEarlierOutput) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = case_dir("rename-fails");
  const tovra_test::ChildSetup setup = streams(dir);
  const tovra_test::ChildEnd end = tovra_test::run_traced(argv(dir), setup, dir / "trace.txt", "fdatasync,rename",
                                                          "rename:error=EIO:when=1", {"-y"});
  EXPECT_EQ(end.exit_status, 1);
  const std::string trace = slurp(dir / "trace.txt");
  const auto renames = tovra_test::traced_calls(trace, "rename");
  ASSERT_EQ(renames.size(), 1u) << trace;
  const size_t start = renames[0].find('"') + 1;
  const std::string temporary = renames[0].substr(start, renames[0].find('"', start) - start);
  EXPECT_EQ(temporary.rfind((dir / "out" / ".brastel-").string(), 0), 0u) << temporary;
  EXPECT_LT(trace.find("fdatasync("), trace.find("rename(")) << trace;
  EXPECT_NE(trace.find("<" + temporary + ">) = 0"), std::string::npos) << trace;
  EXPECT_EQ(slurp(dir / "stderr.txt"), "brastel: cannot rename " + temporary + " over " +
                                           (dir / "out" / "out.int").string() + ": Input/output error (os error 5)\n");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"out.int"});
  EXPECT_EQ(slurp(dir / "out" / "out.int"), kEarlierOutput);
}

// The output's directory is flushed after the rename, so its new name is on disk when the run ends.
TEST_F(BrastelPublish, TheDirectoryIsFlushedAfterTheRename) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = case_dir("flushed");
  const tovra_test::ChildSetup setup = streams(dir);
  ASSERT_EQ(tovra_test::run_traced(argv(dir), setup, dir / "trace.txt", "fdatasync,fsync,rename", "", {"-y"}).exit_status,
            0)
      << slurp(dir / "stderr.txt");
  const std::string trace = slurp(dir / "trace.txt");
  const size_t renamed = trace.find("rename(");
  ASSERT_NE(renamed, std::string::npos) << trace;
  EXPECT_LT(trace.find("fdatasync("), renamed) << trace;
  EXPECT_NE(trace.find("fsync(", renamed), std::string::npos) << trace;
  EXPECT_NE(trace.find("<" + (dir / "out").string() + ">) = 0", renamed), std::string::npos) << trace;
}

// An output in a directory the user cannot write, and one in /proc, name the temporary that could not be
// created beside the output.
TEST_F(BrastelPublish, ATemporaryThatCannotBeMadeIsNamed) {
  const fs::path dir = case_dir("unwritable");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string what;
    std::string out;
    std::string directory;  // where the temporary was to be
    std::string reason;
    bool as_other_user;
  };
  const std::vector<Case> cases = {
      // The output itself is writable to the user: only its directory refuses.
      {"an unwritable directory", (dir / "out" / "out.int").string(), (dir / "out").string(),
       "Permission denied (os error 13)", true},
      {"/proc/version", "/proc/version", "/proc", "No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_other_user && !root) {
      ::chmod((dir / "out").c_str(), 0555);
    } else if (c.as_other_user) {
      ::chmod((dir / "out").c_str(), 0755);
      ::chmod((dir / "out" / "out.int").c_str(), 0666);
    }
    std::vector<std::string> args = argv(dir);
    args[8] = c.out;
    if (c.as_other_user && root) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const tovra_test::ChildEnd end = tovra_test::wait_child(tovra_test::start_child(args, streams(dir)));
    EXPECT_EQ(end.exit_status, 1);
    const std::string err = slurp(dir / "stderr.txt");
    const std::string prefix = "brastel: cannot write " + c.out + ": cannot create the temporary file " + c.directory +
                               "/.brastel-";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    const std::string suffix = ".tmp: " + c.reason + "\n";
    EXPECT_TRUE(err.size() > suffix.size() && err.compare(err.size() - suffix.size(), suffix.size(), suffix) == 0)
        << err;
    EXPECT_EQ(slurp(dir / "out" / "out.int"), kEarlierOutput);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"out.int"});
    ::chmod((dir / "out").c_str(), 0755);
  }
}

}  // namespace
