// How a velmora run ends when its surroundings stop it: a terminating signal in the middle of publishing a
// frame, a file-size limit, an output directory that cannot be made, a tape that is a FIFO. Each run must end
// by itself (a run that does not is killed and fails its case), with the status its cause calls for, and
// leave no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/io.h"
#include "tests/apps/velmora/tape_test_support.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using tape_test::quote;
using tape_test::slurp;
using tape_test::spit;
using tovra_test::ChildEnd;
using tovra_test::ChildSetup;

const std::string kRunEndVelmora = TOVRA_VELMORA_PROGRAM;

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string frame_request(const fs::path& tape, const std::string& out) {
  return "{\"action\":\"frame\",\"tape\":" + json_text(tape.string()) + ",\"out\":" + json_text(out) +
         ",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}";
}

std::string static_request(const fs::path& tape, const std::string& out) {
  return "{\"action\":\"static\",\"tape\":" + json_text(tape.string()) + ",\"out\":" + json_text(out) +
         ",\"id\":\"r\"}";
}

// Every regular file below dir with its bytes.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : tape_test::files_below(dir)) out[f] = slurp(dir / f);
  return out;
}

struct Finished {
  ChildEnd end;
  std::string out, err;
};

// Starts velmora on `request` in `dir` (its streams in files there).
pid_t start_run_end_velmora(const fs::path& dir, const std::string& request, ChildSetup setup = {}) {
  spit(dir / "request.json", request);
  setup.stdin_path = (dir / "request.json").string();
  setup.stdout_path = (dir / "stdout.txt").string();
  setup.stderr_path = (dir / "stderr.txt").string();
  return tovra_test::start_child({kRunEndVelmora}, setup);
}

Finished finish(const fs::path& dir, pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  Finished f;
  f.end = tovra_test::wait_child(pid, limit);
  f.out = slurp(dir / "stdout.txt");
  f.err = slurp(dir / "stderr.txt");
  return f;
}

Finished run_end_velmora(const fs::path& dir, const std::string& request, ChildSetup setup = {}) {
  return finish(dir, start_run_end_velmora(dir, request, std::move(setup)));
}

class RunEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tapes_ = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / "RunEnd-tapes";
    fs::remove_all(tapes_);
    fs::create_directories(tapes_);
    tape_test::Batch batch;
    batch.tape(tapes_ / "a_2024-01-01_06:00:00", "--rows 60 --cols 120");
    batch.tape(tapes_ / "b_2024-01-01_06:00:00", "--rows 60 --cols 120 --seed 1");
    batch.run(tapes_);
  }
  static fs::path tape(const std::string& name) { return tapes_ / name; }
  static fs::path tapes_;
};
fs::path RunEnd::tapes_;

// A terminating signal that arrives while a frame is being published removes the temporary files of the run
// and ends it with the signal's own status; the frame and state published before stay as they were. The
// run is caught with its globe file written to f006.js.tmp: the test holds the state directory's lock, for
// which the run waits before it writes the state, as it waits for another run publishing there.
TEST_F(RunEnd, TerminatingSignalRemovesTheFrameTemporaries) {
  const fs::path dir = tape_test::scratch();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path out = dir / ("out-" + std::to_string(sig));
    const Finished first = run_end_velmora(dir, frame_request(tape("a_2024-01-01_06:00:00"), out.string()));
    ASSERT_EQ(first.end.exit_status, 0) << first.err;
    const auto before = contents_below(out);
    ASSERT_TRUE(before.count("f006.js") && before.count(".acc/f006.f64"));

    common::Fd acc;
    ASSERT_EQ(common::open_fd((out / ".acc").c_str(), O_RDONLY | O_DIRECTORY, acc), 0);
    ASSERT_EQ(::flock(acc.get(), LOCK_EX), 0);
    const pid_t pid = start_run_end_velmora(dir, frame_request(tape("b_2024-01-01_06:00:00"), out.string()));
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out / "f006.js.tmp") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(fs::exists(out / "f006.js.tmp"));
    ASSERT_EQ(::kill(pid, sig), 0);
    const Finished f = finish(dir, pid);
    acc.reset();
    EXPECT_FALSE(f.end.timed_out);
    EXPECT_EQ(f.end.signal, sig) << "exit status " << f.end.exit_status << ": " << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(contents_below(out) == before) << ::testing::PrintToString(tape_test::files_below(out));
  }
}

// The same for an install caught copying its payload: the copy goes, the destination keeps the payload
// installed before. The run is stopped the moment its copy appears, then sent the signal.
TEST_F(RunEnd, TerminatingSignalRemovesTheInstallCopy) {
  const fs::path dir = tape_test::scratch();
  const fs::path payload = dir / "statics.npz", dest = dir / "run" / "statics.npz";
  spit(payload, "the earlier payload");
  const std::string request =
      "{\"action\":\"install\",\"path\":" + json_text(payload.string()) + ",\"dest\":" + json_text(dest.string()) + "}";
  ASSERT_EQ(run_end_velmora(dir, request).end.exit_status, 0);
  // Large enough that copying and hashing it outlasts the moment it takes to stop the run.
  {
    common::Fd big;
    ASSERT_EQ(common::open_fd(payload.c_str(), O_WRONLY | O_TRUNC, big), 0);
    const std::string block(1 << 20, 'p');
    for (int i = 0; i < 256; ++i) ASSERT_EQ(common::write_all(big.get(), block.data(), block.size()), 0);
  }
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    tovra_test::CreationWatch watch(dest.parent_path().string());
    ASSERT_TRUE(watch.valid());
    const pid_t pid = start_run_end_velmora(dir, request);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(watch.next("statics.npz.tmp"), "statics.npz.tmp");
    ASSERT_TRUE(tovra_test::stop_child(pid)) << "the install ended before it could be stopped";
    ASSERT_TRUE(fs::exists(dir / "run" / "statics.npz.tmp")) << "the install had already renamed its copy";
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const Finished f = finish(dir, pid);
    EXPECT_EQ(f.end.signal, sig) << "exit status " << f.end.exit_status << ": " << f.err;
    EXPECT_EQ(tape_test::files_below(dir / "run"), std::vector<std::string>{"statics.npz"});
    EXPECT_EQ(slurp(dest), "the earlier payload");
  }
}

// A signal that the run was started with ignored (nohup ignores SIGHUP) stays ignored: the run publishes.
TEST_F(RunEnd, SignalIgnoredAtStartStaysIgnored) {
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  fs::create_directories(out / ".acc");
  common::Fd acc;
  ASSERT_EQ(common::open_fd((out / ".acc").c_str(), O_RDONLY | O_DIRECTORY, acc), 0);
  ASSERT_EQ(::flock(acc.get(), LOCK_EX), 0);
  ChildSetup setup;
  setup.ignored_signals = {SIGHUP};
  const pid_t pid = start_run_end_velmora(dir, frame_request(tape("a_2024-01-01_06:00:00"), out.string()), setup);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out / "f006.js.tmp") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(fs::exists(out / "f006.js.tmp"));
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  acc.reset();
  const Finished f = finish(dir, pid);
  EXPECT_EQ(f.end.exit_status, 0) << f.err;
  EXPECT_EQ(tape_test::files_below(out), (std::vector<std::string>{".acc/f006.f64", ".acc/f006.json", "f006.js"}));
}

// Under a file-size limit, a write past it fails with the system's EFBIG text on the error line (the
// limit's signal does not end the run), and nothing of the run is left: no temporary file, the earlier
// frame and state as they were.
TEST_F(RunEnd, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  const fs::path dir = tape_test::scratch();
  const fs::path sizes = dir / "sizes";
  ASSERT_EQ(run_end_velmora(dir, frame_request(tape("b_2024-01-01_06:00:00"), sizes.string())).end.exit_status, 0);
  const rlim_t globe = fs::file_size(sizes / "f006.js"), state = fs::file_size(sizes / ".acc/f006.f64");
  ASSERT_LT(globe + 8, state);
  ASSERT_EQ(run_end_velmora(dir, static_request(tape("a_2024-01-01_06:00:00"), sizes.string())).end.exit_status, 0);
  const rlim_t static_js = fs::file_size(sizes / "static.js");
  struct Case {
    const char* what;
    rlim_t limit;
    const char* temporary;  // the one whose write passes the limit
  };
  for (const Case& c : {Case{"no room for the globe file", globe / 2, "f006.js.tmp"},
                        Case{"no room for the state", state - 8, ".acc/f006.f64.tmp"}}) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / (std::string("out-") + std::to_string(c.limit));
    ASSERT_EQ(run_end_velmora(dir, frame_request(tape("a_2024-01-01_06:00:00"), out.string())).end.exit_status, 0);
    const auto before = contents_below(out);
    ChildSetup setup;
    setup.file_size_limit = c.limit;
    const Finished f = run_end_velmora(dir, frame_request(tape("b_2024-01-01_06:00:00"), out.string()), setup);
    EXPECT_EQ(f.end.signal, 0);
    EXPECT_EQ(f.end.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "velmora: cannot write the temporary file " + (out / c.temporary).string() +
                         ": File too large (os error 27)\n");
    EXPECT_TRUE(contents_below(out) == before) << ::testing::PrintToString(tape_test::files_below(out));
  }
  // The static file and an install's copy alike.
  const fs::path payload = dir / "statics.npz";
  spit(payload, std::string(2 * static_js, 's'));
  ChildSetup setup;
  setup.file_size_limit = static_js / 2;
  const Finished s = run_end_velmora(dir, static_request(tape("a_2024-01-01_06:00:00"), (dir / "static").string()), setup);
  EXPECT_EQ(s.end.exit_status, 1);
  EXPECT_EQ(s.err, "velmora: cannot write the temporary file " + (dir / "static" / "static.js.tmp").string() +
                       ": File too large (os error 27)\n");
  EXPECT_EQ(tape_test::files_below(dir / "static"), std::vector<std::string>{});
  const Finished i = run_end_velmora(
      dir, "{\"action\":\"install\",\"path\":" + json_text(payload.string()) + ",\"dest\":" +
               json_text((dir / "installed" / "statics.npz").string()) + "}",
      setup);
  EXPECT_EQ(i.end.exit_status, 1);
  EXPECT_EQ(i.err, "velmora: cannot copy the payload into the temporary file " +
                       (dir / "installed" / "statics.npz.tmp").string() + ": File too large (os error 27)\n");
  EXPECT_EQ(tape_test::files_below(dir / "installed"), std::vector<std::string>{});
}

// A directory that cannot be made fails the run at once, naming it, also when mkdir answers
// ENOENT under a parent that is there: in /proc, and in a working directory that was removed.
TEST_F(RunEnd, DirectoryThatCannotBeMadeFailsAtOnce) {
  const fs::path dir = tape_test::scratch();
  const fs::path payload = dir / "statics.npz";
  spit(payload, "payload");
  const fs::path gone = dir / "gone";
  const std::string enoent = ": No such file or directory (os error 2)\n";
  struct Case {
    const char* what;
    std::string request;
    bool in_removed_directory;
    std::string failed;  // the step and the directory, after "velmora: "
  };
  const std::vector<Case> cases = {
      {"static into /proc", static_request(tape("a_2024-01-01_06:00:00"), "/proc/velmora_x"), false,
       "cannot make the output directory /proc/velmora_x"},
      {"frame into /proc", frame_request(tape("a_2024-01-01_06:00:00"), "/proc/velmora_x/globe"), false,
       "cannot make the directory /proc/velmora_x on the way to the output directory /proc/velmora_x/globe"},
      {"install under /proc",
       "{\"action\":\"install\",\"path\":" + json_text(payload.string()) + ",\"dest\":\"/proc/zz/statics.npz\"}",
       false, "cannot make the destination directory /proc/zz"},
      {"static into ./globe of a removed directory", static_request(tape("a_2024-01-01_06:00:00"), "./globe"), true,
       "cannot make the output directory ./globe"},
      {"frame into globe/run of a removed directory", frame_request(tape("a_2024-01-01_06:00:00"), "globe/run"),
       true, "cannot make the directory globe on the way to the output directory globe/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildSetup setup;
    if (c.in_removed_directory) {
      fs::create_directories(gone);
      setup.cwd = gone.string();
      setup.remove_cwd = true;
    }
    const Finished f = finish(dir, start_run_end_velmora(dir, c.request, setup), std::chrono::seconds(30));
    EXPECT_FALSE(f.end.timed_out);
    EXPECT_EQ(f.end.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "velmora: " + c.failed + enoent);
  }
}

// A tape that is a FIFO is refused before anything reads it: the run ends with a text that
// says why, whether or not a writer ever opens the FIFO.
TEST_F(RunEnd, FifoTapeIsRefusedWithoutReading) {
  const fs::path dir = tape_test::scratch();
  const fs::path fifo = dir / "wrfout_d01_2024-01-01_06:00:00";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string refused =
      "NetCDF read error: I/O error: the tape is a FIFO, not a regular file; a tape is read at any offset, never as "
      "a stream";
  struct Case {
    const char* what;
    std::string request;
    std::string text;  // the error line's text
  };
  const std::vector<Case> cases = {
      {"metadata", "{\"action\":\"metadata\",\"tape\":" + json_text(fifo.string()) + "}",
       fifo.string() + ": " + refused},
      {"static", static_request(fifo, (dir / "pub").string()), fifo.string() + ": " + refused},
      {"frame", frame_request(fifo, (dir / "pub").string()), fifo.string() + ": " + refused},
      // A previous tape that is a FIFO: input_kind_test.cpp.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Finished f = finish(dir, start_run_end_velmora(dir, c.request), std::chrono::seconds(30));
    EXPECT_FALSE(f.end.timed_out);
    EXPECT_EQ(f.end.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "velmora: " + c.text + "\n");
    EXPECT_FALSE(fs::exists(dir / "pub"));
  }
}

}  // namespace
