// The atomic writes under SIGKILL: velmora runs `frame` and `static` again and again over the same output
// directory, alternating between two tapes, and is killed at a random moment of each run. After every
// kill each output file must be absent (only if it never existed), the complete file it held before the
// run, or the complete file of this run; the accumulation state likewise. The complete files are the
// outputs of unkilled runs, checked once to parse and to inflate to their layout's size.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kVelmora = TOVRA_VELMORA_PROGRAM;

using tovra_test::quote;
using tovra_test::shell;
using tovra_test::slurp_if_present;

// A running velmora with its request already on standard input; standard output and error discarded.
pid_t start_velmora(const std::string& request) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kVelmora.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kVelmora.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // The request is far below the pipe's capacity, so this write never waits for the reader.
  const ssize_t n = ::write(in[1], request.data(), request.size());
  ::close(in[1]);
  if (n != static_cast<ssize_t>(request.size()) && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// How one run ended.
struct Ending {
  bool killed = false;
  int exit_status = -1;
};

Ending run_velmora(const std::string& request, std::optional<std::chrono::microseconds> kill_after) {
  const pid_t pid = start_velmora(request);
  if (pid <= 0) return {};
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Ending e;
  e.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) e.exit_status = WEXITSTATUS(status);
  return e;
}

std::string request_json(const std::string& action, const fs::path& tape, const fs::path& out) {
  return "{\"action\":\"" + action + "\",\"tape\":\"" + tape.string() + "\",\"out\":\"" + out.string() +
         "\",\"id\":\"kill\",\"init\":\"2024-01-01T00:00:00Z\"}";
}

// The files one action leaves in the output directory, by path relative to it.
const std::map<std::string, std::vector<std::string>> kTargets = {
    {"frame", {"f006.js", ".acc/f006.f64", ".acc/f006.json"}},
    {"static", {"static.js"}},
};

using Contents = std::map<std::string, std::optional<std::string>>;

Contents snapshot(const fs::path& out, const std::vector<std::string>& targets) {
  Contents c;
  for (const auto& t : targets) c[t] = slurp_if_present(out / t);
  return c;
}

// A moment within the window; a late one falls into its second half, where a run writes its files.
std::chrono::microseconds kill_moment(double window, bool late, std::mt19937& rng) {
  std::uniform_real_distribution<double> at(late ? window / 2 : 0.0, window);
  return std::chrono::microseconds(static_cast<int64_t>(at(rng)));
}

class KillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(TOVRA_BINARY_DIR) / "test-scratch" / "velmora_kill";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Two tapes with different fields on one grid, so that the previous and the new file differ.
    const std::string script = TOVRA_FIXTURE_DIR "/velmora_tape.py";
    std::ofstream batch(dir_ / "tapes.txt");
    batch << "tape " << quote((dir_ / "a.nc").string()) << " --rows 30 --cols 60 --levels 2 --seed 1\n"
          << "tape " << quote((dir_ / "b.nc").string()) << " --rows 30 --cols 60 --levels 2 --seed 2\n";
    batch.close();
    ASSERT_EQ(shell(std::string(TOVRA_PYTHON) + " " + quote(script) + " batch " + quote((dir_ / "tapes.txt").string())),
              0);
  }

  // The complete outputs of each tape for an action, from unkilled runs into their own directories,
  // and the mean time such a run takes.
  struct Reference {
    std::map<std::string, Contents> by_tape;
    Clock::duration run_time{};
  };

  Reference reference(const std::string& action) {
    Reference ref;
    std::vector<std::string> globe_files;
    Clock::duration total{};
    for (const char* tape : {"a.nc", "b.nc"}) {
      const fs::path out = dir_ / ("reference-" + action + "-" + tape);
      fs::remove_all(out);
      const auto start = Clock::now();
      const Ending e = run_velmora(request_json(action, dir_ / tape, out), std::nullopt);
      total += Clock::now() - start;
      EXPECT_EQ(e.exit_status, 0) << action << " on " << tape;
      Contents c = snapshot(out, kTargets.at(action));
      for (const auto& [name, bytes] : c) {
        EXPECT_TRUE(bytes.has_value()) << action << " on " << tape << " left no " << name;
        if (name.ends_with(".js")) globe_files.push_back((out / name).string());
      }
      ref.by_tape[tape] = std::move(c);
    }
    EXPECT_NE(ref.by_tape["a.nc"], ref.by_tape["b.nc"]) << "the two tapes must publish different files";
    std::string command = std::string(TOVRA_PYTHON) + " " + quote(TOVRA_FIXTURE_DIR "/fuzz_kill_check.py");
    for (const auto& f : globe_files) command += " " + quote(f);
    EXPECT_EQ(shell(command + " >/dev/null"), 0) << "a reference globe file is not complete: " << command;
    ref.run_time = total / 2;
    return ref;
  }

  struct Figures {
    int runs = 0;
    int kills = 0;
    int torn = 0;
    int between_writes = 0;
  };

  // Runs `action` with a kill at a random moment up to a little past a whole run: `max_runs` times, or
  // fewer once the time budget is spent (sanitizer builds run several times slower) after `min_runs`.
  Figures kill_repeatedly(const std::string& action, int min_runs, int max_runs, std::mt19937& rng) {
    const Reference ref = reference(action);
    const auto& targets = kTargets.at(action);
    const fs::path out = dir_ / ("killed-" + action);
    fs::remove_all(out);
    // The window follows the machine's load: it shrinks after a run that ended before its kill and grows
    // after a kill, so that most runs are caught alive whatever the run time does.
    double window = std::chrono::duration<double, std::micro>(ref.run_time).count() * 1.2;
    Figures f;
    const auto started = Clock::now();
    const auto budget = std::chrono::seconds(3);
    for (int i = 0; i < max_runs && (i < min_runs || Clock::now() - started < budget); ++i) {
      const char* tape = (rng() & 1) ? "a.nc" : "b.nc";
      const Contents before = snapshot(out, targets);
      const Ending e = run_velmora(request_json(action, dir_ / tape, out), kill_moment(window, i % 2 == 1, rng));
      ++f.runs;
      if (e.killed) ++f.kills;
      window = std::max(window * (e.killed ? 1.05 : 0.85), 100.0);
      const Contents after = snapshot(out, targets);
      for (const auto& name : targets) {
        const auto& now = after.at(name);
        const auto& complete = ref.by_tape.at(tape).at(name);
        const bool ok = e.killed ? (now == before.at(name) || now == complete) : now == complete;
        if (!ok) {
          ++f.torn;
          ADD_FAILURE() << action << " run " << i << " on " << tape << (e.killed ? " (killed)" : " (not killed)")
                        << ": " << name << " is "
                        << (now ? std::to_string(now->size()) + " bytes" : std::string("absent"))
                        << ", neither the file before the run nor the complete file";
        }
      }
      if (!e.killed) {
        EXPECT_EQ(e.exit_status, 0) << action << " run " << i << " on " << tape;
      } else if (after != before && after != ref.by_tape.at(tape)) {
        // Killed between two of its renames: some files already new, others not yet.
        ++f.between_writes;
      }
    }
    // The state directory holds nothing but complete files under final names and, at most, a
    // temporary file or an earlier file's backup (a link to it, f006.f64.old) left by a killed run.
    if (fs::exists(out / ".acc")) {
      for (const auto& entry : fs::directory_iterator(out / ".acc")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "f006.f64" || name == "f006.json" || name.ends_with(".tmp") ||
                    name == "f006.f64.old" || name == "f006.js.old")
            << name;
      }
    }
    return f;
  }

  static fs::path dir_;
};

fs::path KillTest::dir_;

std::mt19937 seeded_rng(const char* action) {
  const unsigned seed = std::random_device{}();
  std::printf("kill test %s: random seed %u\n", action, seed);
  return std::mt19937(seed);
}

TEST_F(KillTest, FrameLeavesOnlyCompleteFilesAndState) {
  auto rng = seeded_rng("frame");
  const Figures f = kill_repeatedly("frame", 10, 60, rng);
  std::printf("kill test frame: %d runs, %d kills (%d between two renames), %d torn files\n", f.runs, f.kills,
              f.between_writes, f.torn);
  RecordProperty("runs", f.runs);
  RecordProperty("kills", f.kills);
  RecordProperty("torn", f.torn);
  EXPECT_EQ(f.torn, 0);
  // Random moments up to a little past a whole run must catch a good share of the runs alive.
  EXPECT_GE(f.kills, f.runs / 4);
}

TEST_F(KillTest, StaticLeavesOnlyCompleteFiles) {
  auto rng = seeded_rng("static");
  const Figures f = kill_repeatedly("static", 10, 60, rng);
  std::printf("kill test static: %d runs, %d kills, %d torn files\n", f.runs, f.kills, f.torn);
  RecordProperty("runs", f.runs);
  RecordProperty("kills", f.kills);
  RecordProperty("torn", f.torn);
  EXPECT_EQ(f.torn, 0);
  EXPECT_GE(f.kills, f.runs / 4);
}

}  // namespace
