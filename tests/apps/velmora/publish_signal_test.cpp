// A terminating signal at each step of publishing, sent by strace at the very system call: the creation of
// each temporary file and each rename of a frame (its globe file, then its state's raw file and record), of
// `static.js` and of an installed payload. Whatever the step, the run ends with the signal's own status,
// leaves no temporary file, and the output holds one run's whole set: the files published before, when the
// signal came before the renames, or every file of the new run, when it came at one of them (the signal is
// held until the last rename of the set).
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apps/velmora/tape_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/injected_signal.h"

namespace {

namespace fs = std::filesystem;
using tovra_test::SyscallMark;

const std::string kSignalledVelmora = TOVRA_VELMORA_PROGRAM;

// One action published into `out`: the request of a run before (the files the signalled run replaces)
// and of the signalled run itself, and the calls a signal is sent at.
struct PublishingAction {
  std::string name;
  std::string earlier_request;
  std::string request;
  // Each call, and whether the files the run leaves are its own (a rename) or the earlier ones (a creation).
  std::vector<std::pair<SyscallMark, bool>> steps;
};

class PublishUnderSignal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tapes_ = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / "PublishUnderSignal-tapes";
    fs::remove_all(tapes_);
    fs::create_directories(tapes_);
    tape_test::Batch batch;
    batch.tape(tapes_ / "a_2024-01-01_06:00:00", "--rows 20 --cols 40");
    batch.tape(tapes_ / "b_2024-01-01_06:00:00", "--rows 20 --cols 40 --seed 1");
    batch.run(tapes_);
  }

  static std::string tape_request(const std::string& action, const std::string& tape, const fs::path& out) {
    std::string r = "{\"action\":\"" + action + "\",\"tape\":" + tape_test::json_string((tapes_ / tape).string()) +
                    ",\"out\":" + tape_test::json_string(out.string()) + ",\"id\":\"r\"";
    if (action == "frame") r += ",\"init\":\"2024-01-01T00:00:00Z\"";
    return r + "}";
  }

  static tovra_test::ChildEnd run_plain(const fs::path& work, const std::string& request) {
    tape_test::spit(work / "request.json", request);
    tovra_test::ChildSetup setup;
    setup.stdin_path = (work / "request.json").string();
    return tovra_test::wait_child(tovra_test::start_child({kSignalledVelmora}, setup));
  }

  static fs::path tapes_;
};
fs::path PublishUnderSignal::tapes_;

TEST_F(PublishUnderSignal, EachStepLeavesOneWholeSet) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  const std::string o = out.string() + "/";
  tape_test::spit(dir / "earlier.npz", "the earlier payload");
  tape_test::spit(dir / "new.npz", "the payload installed now");
  const auto install = [&](const fs::path& payload) {
    return "{\"action\":\"install\",\"path\":" + tape_test::json_string(payload.string()) +
           ",\"dest\":" + tape_test::json_string((out / "statics.npz").string()) + "}";
  };
  const auto creation = [](const std::string& temporary) {
    return std::pair{SyscallMark{"openat", temporary + "\", O_WRONLY|O_CREAT"}, false};
  };
  const auto rename = [](const std::string& temporary) { return std::pair{SyscallMark{"rename", temporary}, true}; };
  const std::vector<PublishingAction> actions = {
      {"frame",
       tape_request("frame", "a_2024-01-01_06:00:00", out),
       tape_request("frame", "b_2024-01-01_06:00:00", out),
       {creation(o + "f006.js.tmp"), creation(o + ".acc/f006.f64.tmp"), creation(o + ".acc/f006.json.tmp"),
        rename(o + "f006.js.tmp"), rename(o + ".acc/f006.f64.tmp"), rename(o + ".acc/f006.json.tmp")}},
      {"static",
       tape_request("static", "a_2024-01-01_06:00:00", out),
       tape_request("static", "b_2024-01-01_06:00:00", out),
       {creation(o + "static.js.tmp"), rename(o + "static.js.tmp")}},
      {"install", install(dir / "earlier.npz"), install(dir / "new.npz"),
       {creation(o + "statics.npz.tmp"), rename(o + "statics.npz.tmp")}},
  };
  for (const PublishingAction& action : actions) {
    SCOPED_TRACE(action.name);
    // The files before the run, kept aside to be put back before each signalled run.
    fs::remove_all(out);
    ASSERT_EQ(run_plain(dir, action.earlier_request).exit_status, 0);
    const auto earlier = tape_test::files_with_bytes(out);
    fs::remove_all(dir / "earlier-out");
    fs::copy(out, dir / "earlier-out", fs::copy_options::recursive);
    const auto put_back = [&] {
      fs::remove_all(out);
      fs::copy(dir / "earlier-out", out, fs::copy_options::recursive);
    };

    // The run let alone: its files, and the order of its calls.
    tape_test::spit(dir / "request.json", action.request);
    tovra_test::ChildSetup setup;
    setup.stdin_path = (dir / "request.json").string();
    setup.stdout_path = (dir / "stdout.txt").string();
    setup.stderr_path = (dir / "stderr.txt").string();
    const std::vector<std::string> argv = {kSignalledVelmora};
    ASSERT_EQ(tovra_test::run_traced(argv, setup, dir / "trace.txt", "openat,rename").exit_status, 0)
        << tape_test::slurp(dir / "stderr.txt");
    const std::string trace = tape_test::slurp(dir / "trace.txt");
    const auto own = tape_test::files_with_bytes(out);
    ASSERT_NE(own, earlier) << "the run must publish files other than the earlier ones";

    for (const auto& [mark, renamed] : action.steps) {
      const int ordinal = tovra_test::call_ordinal(trace, mark);
      ASSERT_GT(ordinal, 0) << "no " << mark.syscall << " naming " << mark.marker << " in\n" << trace;
      for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(mark.syscall + " #" + std::to_string(ordinal) + " (" + mark.marker + "), " + strsignal(sig));
        put_back();
        const tovra_test::SignalledRun run =
            tovra_test::run_with_signal_at(argv, setup, dir / "signalled-trace.txt", mark, ordinal, sig);
        EXPECT_TRUE(run.hit_mark) << run.trace;
        EXPECT_FALSE(run.end.timed_out);
        EXPECT_EQ(run.end.signal, sig) << "exit status " << run.end.exit_status << ": "
                                       << tape_test::slurp(dir / "stderr.txt");
        EXPECT_EQ(tape_test::slurp(dir / "stdout.txt"), "");
        const auto left = tape_test::files_with_bytes(out);
        EXPECT_TRUE(left == (renamed ? own : earlier))
            << (renamed ? "expected the run's own files" : "expected the earlier files") << ", found "
            << ::testing::PrintToString(tape_test::files_below(out));
      }
    }
  }
}

}  // namespace
