// What publishing keeps whole, seen from outside the program: a rename that fails at each step of a set
// (strace makes the chosen `rename` fail with EIO) leaves the earlier set, or no file where there was none;
// every temporary is flushed before its rename and the directories after the last; a target that is not a
// regular file is refused and stays what it was; and each failure about an output, a directory or a state
// file says which step failed on which path.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apps/velmora/tape_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/injected_signal.h"

namespace {

namespace fs = std::filesystem;

const std::string kWholeVelmora = TOVRA_VELMORA_PROGRAM;

class PublishWhole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tapes_ = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / "PublishWhole-tapes";
    fs::remove_all(tapes_);
    fs::create_directories(tapes_);
    tape_test::Batch batch;
    batch.tape(tapes_ / "a_2024-01-01_06:00:00", "--rows 20 --cols 40");
    batch.tape(tapes_ / "b_2024-01-01_06:00:00", "--rows 20 --cols 40 --seed 1");
    batch.run(tapes_);
  }

  static std::string tape_request(const std::string& action, const std::string& tape, const fs::path& out,
                                  const std::string& extra = "") {
    std::string r = "{\"action\":\"" + action + "\",\"tape\":" + tape_test::json_string((tapes_ / tape).string()) +
                    ",\"out\":" + tape_test::json_string(out.string()) + ",\"id\":\"r\"";
    if (action == "frame") r += ",\"init\":\"2024-01-01T00:00:00Z\"";
    return r + extra + "}";
  }

  static std::string install_request(const fs::path& payload, const fs::path& dest) {
    return "{\"action\":\"install\",\"path\":" + tape_test::json_string(payload.string()) + ",\"dest\":" + tape_test::json_string(dest.string()) +
           "}";
  }

  // Runs velmora with `request` under strace, tracing `traced`, with `inject` (may be empty).
  static tovra_test::ChildEnd run_traced(const fs::path& dir, const std::string& request, const std::string& traced,
                                         const std::string& inject, const std::vector<std::string>& strace_flags = {}) {
    tape_test::spit(dir / "request.json", request);
    tovra_test::ChildSetup setup;
    setup.stdin_path = (dir / "request.json").string();
    setup.stdout_path = (dir / "stdout.txt").string();
    setup.stderr_path = (dir / "stderr.txt").string();
    return tovra_test::run_traced({kWholeVelmora}, setup, dir / "trace.txt", traced, inject, strace_flags);
  }

  static fs::path tapes_;
};
fs::path PublishWhole::tapes_;

// Each rename of a set failing in its turn: exit 1 with the line naming the temporary and its target, and
// the output as it was before the run, byte for byte: the earlier frame and state, or no file at all.
TEST_F(PublishWhole, AFailedRenameLeavesTheEarlierSet) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  const std::string o = out.string() + "/";
  tape_test::spit(dir / "earlier.npz", "the earlier payload");
  tape_test::spit(dir / "new.npz", "the payload installed now");
  struct Case {
    std::string what;
    std::string earlier_request;  // empty: nothing there before
    std::string request;
    std::vector<std::string> renamed;  // the set's files, in their renaming order
  };
  const std::vector<std::string> frame_files = {"f006.js", ".acc/f006.f64", ".acc/f006.json"};
  const std::vector<Case> cases = {
      {"a frame over an earlier one", tape_request("frame", "a_2024-01-01_06:00:00", out),
       tape_request("frame", "b_2024-01-01_06:00:00", out), frame_files},
      {"a frame with no earlier set", "", tape_request("frame", "b_2024-01-01_06:00:00", out), frame_files},
      {"static.js", tape_request("static", "a_2024-01-01_06:00:00", out),
       tape_request("static", "b_2024-01-01_06:00:00", out), {"static.js"}},
      {"an install", install_request(dir / "earlier.npz", out / "statics.npz"),
       install_request(dir / "new.npz", out / "statics.npz"), {"statics.npz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    if (!c.earlier_request.empty()) {
      ASSERT_EQ(tape_test::run_velmora(dir, c.earlier_request).status, 0);
    }
    const auto earlier = tape_test::files_with_bytes(out);
    for (size_t n = 1; n <= c.renamed.size(); ++n) {
      SCOPED_TRACE("rename #" + std::to_string(n) + " fails");
      fs::remove_all(out);
      if (!c.earlier_request.empty()) {
        ASSERT_EQ(tape_test::run_velmora(dir, c.earlier_request).status, 0);
      }
      const auto end = run_traced(dir, c.request, "rename", "rename:error=EIO:when=" + std::to_string(n));
      EXPECT_EQ(end.exit_status, 1);
      const std::string trace = tape_test::slurp(dir / "trace.txt");
      const auto calls = tovra_test::traced_calls(trace, "rename");
      ASSERT_GE(calls.size(), n) << trace;
      const std::string temporary = o + c.renamed[n - 1] + ".tmp";
      EXPECT_NE(calls[n - 1].find("\"" + temporary + "\""), std::string::npos) << trace;
      EXPECT_NE(calls[n - 1].find("EIO"), std::string::npos) << trace;
      EXPECT_EQ(tape_test::slurp(dir / "stdout.txt"), "");
      EXPECT_EQ(tape_test::slurp(dir / "stderr.txt"), "velmora: cannot rename " + temporary + " over " + o +
                                                          c.renamed[n - 1] + ": Input/output error (os error 5)\n");
      EXPECT_TRUE(tape_test::files_with_bytes(out) == earlier) << ::testing::PrintToString(tape_test::files_below(out));
    }
  }
}

// On a file system that makes no hard links (each link refused with EPERM, as vfat refuses it), the earlier
// files are copied aside instead: a frame over an earlier one publishes, leaving no backup behind, and a
// rename that fails in its turn still leaves the earlier set byte for byte.
TEST_F(PublishWhole, WithoutHardLinksTheEarlierSetIsCopiedAside) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  const std::string earlier_request = tape_request("frame", "a_2024-01-01_06:00:00", out);
  const std::string request = tape_request("frame", "b_2024-01-01_06:00:00", out);
  fs::path fresh = dir / "fresh";
  ASSERT_EQ(tape_test::run_velmora(dir, tape_request("frame", "b_2024-01-01_06:00:00", fresh)).status, 0);
  const auto new_set = tape_test::files_with_bytes(fresh);
  const std::vector<std::string> links = {"-e", "inject=link,linkat:error=EPERM"};
  for (size_t n = 0; n <= 3; ++n) {
    SCOPED_TRACE(n == 0 ? std::string("no rename fails") : "rename #" + std::to_string(n) + " fails");
    fs::remove_all(out);
    ASSERT_EQ(tape_test::run_velmora(dir, earlier_request).status, 0);
    const auto earlier = tape_test::files_with_bytes(out);
    const std::string inject = n == 0 ? "" : "rename:error=EIO:when=" + std::to_string(n);
    const auto end = run_traced(dir, request, "link,linkat,rename", inject, links);
    const std::string trace = tape_test::slurp(dir / "trace.txt");
    // Both earlier files the set keeps aside were refused a link: the copies are what kept them.
    EXPECT_EQ(tovra_test::traced_calls(trace, "link").size() + tovra_test::traced_calls(trace, "linkat").size(), 2u)
        << trace;
    if (n == 0) {
      EXPECT_EQ(end.exit_status, 0) << tape_test::slurp(dir / "stderr.txt");
      EXPECT_TRUE(tape_test::files_with_bytes(out) == new_set) << ::testing::PrintToString(tape_test::files_below(out));
    } else {
      EXPECT_EQ(end.exit_status, 1);
      EXPECT_TRUE(tape_test::files_with_bytes(out) == earlier) << ::testing::PrintToString(tape_test::files_below(out));
    }
  }
}

// Each temporary's data reaches the disk before its name does, and each directory is flushed after the
// set's last rename, the backups' removal included.
TEST_F(PublishWhole, FilesAreFlushedBeforeTheirNames) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  const std::string o = out.string() + "/";
  tape_test::spit(dir / "payload.npz", "a payload");
  struct Case {
    std::string what;
    std::string request;
    std::vector<std::string> renamed;
    std::string flush;  // the call that flushes a temporary
    std::vector<std::string> directories;
  };
  const std::vector<Case> cases = {
      {"frame", tape_request("frame", "a_2024-01-01_06:00:00", out), {"f006.js", ".acc/f006.f64", ".acc/f006.json"},
       "fdatasync", {out.string(), o + ".acc"}},
      {"static", tape_request("static", "a_2024-01-01_06:00:00", out), {"static.js"}, "fdatasync", {out.string()}},
      // The copy's permission bits are metadata, flushed with its data.
      {"install", install_request(dir / "payload.npz", out / "statics.npz"), {"statics.npz"}, "fsync", {out.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice: into an empty output, and over the files of the first run (with backups kept aside).
    fs::remove_all(out);
    for (int run = 0; run < 2; ++run) {
      const auto end = run_traced(dir, c.request, "fdatasync,fsync,rename,unlink,link", "", {"-y"});
      ASSERT_EQ(end.exit_status, 0) << tape_test::slurp(dir / "stderr.txt");
      const std::string trace = tape_test::slurp(dir / "trace.txt");
      size_t last_rename = 0;
      for (const std::string& f : c.renamed) {
        const std::string temporary = o + f + ".tmp";
        const size_t flushed = trace.find(c.flush + "(");
        const size_t flushed_this = trace.find("<" + temporary + ">) = 0");
        const size_t renamed = trace.find("rename(\"" + temporary + "\", \"" + o + f + "\") = 0");
        ASSERT_NE(flushed, std::string::npos) << trace;
        ASSERT_NE(flushed_this, std::string::npos) << "no flush of " << temporary << " in\n" << trace;
        ASSERT_NE(renamed, std::string::npos) << trace;
        EXPECT_LT(flushed_this, renamed) << trace;
        EXPECT_EQ(trace.rfind(c.flush + "(", flushed_this), trace.rfind("\n", flushed_this) + 1) << trace;
        last_rename = std::max(last_rename, renamed);
      }
      for (const std::string& d : c.directories) {
        const size_t flushed = trace.find("fsync(", last_rename);
        ASSERT_NE(flushed, std::string::npos) << trace;
        EXPECT_NE(trace.find("<" + d + ">) = 0", last_rename), std::string::npos) << "no flush of " << d << "\n"
                                                                                 << trace;
      }
      // Nothing but the set is left: no temporary, no backup.
      std::vector<std::string> expected = c.renamed;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(tape_test::files_below(out), expected);
    }
  }
}

// The failures of publishing, each as the one line a batch log shows: the step that failed and its path.
// What stood at the output stays what it was.
TEST_F(PublishWhole, FailuresNameTheStepAndThePath) {
  const fs::path dir = tape_test::scratch();
  const bool root = ::geteuid() == 0;
  // A container may hold root without the right to make device nodes.
  const bool devices = ::mknod((dir / "probe").c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0;
  fs::remove(dir / "probe");
  tape_test::spit(dir / "payload.npz", "a payload");
  struct Case {
    std::string what;
    // Prepares `out` and returns the request.
    std::function<std::string(const fs::path& out)> prepare;
    std::function<std::string(const fs::path& out)> line;  // after "velmora: "
    std::string env = "";  // how velmora is started (setpriv, say)
    bool needs_root = false;  // makes a device node
  };
  const auto frame = [](const fs::path& out, const std::string& extra = "") {
    return tape_request("frame", "b_2024-01-01_06:00:00", out, extra);
  };
  const auto earlier_frame = [&](const fs::path& out) {
    ASSERT_EQ(tape_test::run_velmora(dir, tape_request("frame", "a_2024-01-01_06:00:00", out)).status, 0);
  };
  const auto previous = [](const fs::path& out) {
    return ",\"previous\":" + tape_test::json_string((out / ".acc" / "f006.f64").string());
  };
  const std::vector<Case> cases = {
      {"out is a regular file",
       [&](const fs::path& out) {
         tape_test::spit(out, "a file");
         return frame(out);
       },
       [](const fs::path& out) { return "cannot make the output directory " + out.string() + ": a regular file stands there"; }},
      {".acc is a regular file",
       [&](const fs::path& out) {
         fs::create_directories(out);
         tape_test::spit(out / ".acc", "a file");
         return frame(out);
       },
       [](const fs::path& out) {
         return "cannot make the accumulation directory " + (out / ".acc").string() + ": a regular file stands there";
       }},
      {"a directory on the way is a file",
       [&](const fs::path& out) {
         fs::create_directories(out);
         tape_test::spit(out / "a", "a file");
         return frame(out / "a" / "b");
       },
       [](const fs::path& out) {
         return "cannot make the output directory " + (out / "a" / "b").string() + ": Not a directory (os error 20)";
       }},
      {"out under /proc", [&](const fs::path&) { return frame("/proc/x"); },
       [](const fs::path&) { return std::string("cannot make the output directory /proc/x: No such file or directory (os error 2)"); }},
      {"a state whose record is missing",
       [&](const fs::path& out) {
         earlier_frame(out);
         fs::remove(out / ".acc" / "f006.json");
         return frame(out, previous(out));
       },
       [](const fs::path& out) {
         return "cannot read the accumulation record " + (out / ".acc" / "f006.json").string() +
                ": No such file or directory (os error 2)";
       }},
      {"a record whose state is missing",
       [&](const fs::path& out) {
         earlier_frame(out);
         fs::remove(out / ".acc" / "f006.f64");
         return frame(out, previous(out));
       },
       [](const fs::path& out) {
         return "cannot read the accumulation state " + (out / ".acc" / "f006.f64").string() +
                ": No such file or directory (os error 2)";
       }},
      {"a state that is a FIFO",
       [&](const fs::path& out) {
         earlier_frame(out);
         fs::remove(out / ".acc" / "f006.f64");
         EXPECT_EQ(::mkfifo((out / ".acc" / "f006.f64").c_str(), 0644), 0);
         return frame(out, previous(out));
       },
       [](const fs::path& out) {
         return "the accumulation state " + (out / ".acc" / "f006.f64").string() +
                " is a FIFO, not a regular file; an accumulation state is read as a file, never as a stream";
       }},
      {"an out the user cannot write",
       [&](const fs::path& out) {
         fs::create_directories(out);
         ::chmod(out.c_str(), 0555);
         return frame(out);
       },
       [](const fs::path& out) {
         return "cannot create the temporary file " + (out / "f006.js.tmp").string() + ": Permission denied (os error 13)";
       },
       // The superuser's writes are not refused by the bits: the run is another user's.
       root ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : ""},
      {"a FIFO at the frame's name",
       [&](const fs::path& out) {
         fs::create_directories(out);
         EXPECT_EQ(::mkfifo((out / "f006.js").c_str(), 0644), 0);
         return frame(out);
       },
       [](const fs::path& out) {
         return (out / "f006.js").string() + " is a FIFO, not a regular file; a published file replaces only a regular file";
       }},
      {"a directory at the state's name",
       [&](const fs::path& out) {
         fs::create_directories(out / ".acc" / "f006.f64");
         return frame(out);
       },
       [](const fs::path& out) {
         return (out / ".acc" / "f006.f64").string() +
                " is a directory, not a regular file; a published file replaces only a regular file";
       }},
      {"a device at the install's dest",
       [&](const fs::path& out) {
         fs::create_directories(out);
         // The numbers of /dev/full, on a node of the test's own.
         EXPECT_EQ(::mknod((out / "statics.npz").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
         return install_request(dir / "payload.npz", out / "statics.npz");
       },
       [](const fs::path& out) {
         return (out / "statics.npz").string() +
                " is a character device, not a regular file; a published file replaces only a regular file";
       },
       "", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (c.needs_root && !devices) {
      std::printf("skipped without the right to make device nodes: %s\n", c.what.c_str());
      continue;
    }
    const fs::path out = dir / ("out" + std::to_string(i));
    const std::string request = c.prepare(out);
    // What stands in the output before the run, by kind: it stays.
    std::map<std::string, fs::file_type> before;
    if (fs::is_directory(out)) {
      for (const auto& e : fs::recursive_directory_iterator(out)) before[e.path().string()] = e.symlink_status().type();
    }
    const auto contents = [&] {
      return fs::is_directory(out) ? tape_test::files_with_bytes(out)
                                   : std::map<std::string, std::string>{{"", tape_test::slurp(out)}};
    };
    const auto before_bytes = contents();
    const auto run = tape_test::run_velmora(dir, request, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velmora: " + c.line(out) + "\n");
    std::map<std::string, fs::file_type> after;
    if (fs::is_directory(out)) {
      for (const auto& e : fs::recursive_directory_iterator(out)) after[e.path().string()] = e.symlink_status().type();
    }
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(contents() == before_bytes);
    ::chmod(out.c_str(), 0755);
  }
}

// A flush that fails (strace makes it fail with EIO): a temporary's, before any rename, publishes nothing and
// leaves the earlier set; a directory's, after the renames, fails the run with the new set standing.
TEST_F(PublishWhole, AFailedFlushIsAFailedRun) {
  if (!tovra_test::strace_available()) GTEST_SKIP() << tovra_test::kStrace << " is not installed";
  const fs::path dir = tape_test::scratch();
  const fs::path out = dir / "out";
  const std::string o = out.string() + "/";
  const std::string earlier_request = tape_request("frame", "a_2024-01-01_06:00:00", out);
  const std::string request = tape_request("frame", "b_2024-01-01_06:00:00", out);
  ASSERT_EQ(tape_test::run_velmora(dir, request).status, 0);
  const auto own = tape_test::files_with_bytes(out);
  struct Case {
    std::string inject;
    std::string line;
    bool new_set;  // the run's own files stand afterwards
  };
  const std::vector<Case> cases = {
      {"fdatasync:error=EIO:when=1", "cannot flush the temporary file " + o + "f006.js.tmp to disk", false},
      {"fdatasync:error=EIO:when=3", "cannot flush the temporary file " + o + ".acc/f006.json.tmp to disk", false},
      {"fsync:error=EIO:when=1", "cannot flush the directory " + out.string() + " to disk after publishing into it",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    fs::remove_all(out);
    ASSERT_EQ(tape_test::run_velmora(dir, earlier_request).status, 0);
    const auto earlier = tape_test::files_with_bytes(out);
    const auto end = run_traced(dir, request, "fdatasync,fsync", c.inject);
    EXPECT_EQ(end.exit_status, 1);
    EXPECT_EQ(tape_test::slurp(dir / "stdout.txt"), "");
    EXPECT_EQ(tape_test::slurp(dir / "stderr.txt"), "velmora: " + c.line + ": Input/output error (os error 5)\n");
    EXPECT_TRUE(tape_test::files_with_bytes(out) == (c.new_set ? own : earlier))
        << ::testing::PrintToString(tape_test::files_below(out));
  }
}

}  // namespace
