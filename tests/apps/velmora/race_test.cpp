// Two velmora processes publishing the same target at once, again and again: a retried job or two
// schedulers asking for the same lead into the same output directory. Both runs must succeed, and each
// target must afterwards be one whole file of one of the two writers; the accumulation state file and its
// record must come from the same writer, and no temporary file may stay behind.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kRaceVelmora = TOVRA_VELMORA_PROGRAM;

using tovra_test::quote;
using tovra_test::shell;
using tovra_test::slurp_if_present;
using tovra_test::spit;

// A started velmora: its request comes from a file, its standard error goes to another.
struct Running {
  pid_t pid = -1;
  fs::path err;
};

Running start_race_velmora(const fs::path& request_file, const fs::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, request_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(kRaceVelmora.c_str()), nullptr};
  Running r;
  r.err = err_file;
  if (posix_spawn(&r.pid, kRaceVelmora.c_str(), &actions, nullptr, argv, environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// The exit status of a started run, or -1 when it did not start or ended by a signal.
int finish(const Running& r) {
  if (r.pid <= 0) return -1;
  int status = 0;
  while (::waitpid(r.pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Races per action: a hundred by default, fewer in the sanitizer builds, where every run is several times
// slower; TOVRA_RACE_ROUNDS sets another number for a longer run by hand.
int rounds() {
  if (const char* v = std::getenv("TOVRA_RACE_ROUNDS")) return std::max(1, std::atoi(v));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 25;
#else
  return 100;
#endif
}

using Contents = std::map<std::string, std::optional<std::string>>;

// One racing action: what each of the two writers asks, and the files it publishes (relative to the
// output directory). Files in one group are one writer's together: either all of writer A or all of B.
struct RaceCase {
  std::string action;
  std::vector<std::string> targets;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.action; }

const std::vector<RaceCase> kRaceCases = {
    {"frame", {"f006.js", ".acc/f006.f64", ".acc/f006.json"}},
    {"static", {"static.js"}},
    {"install", {"statics.npz"}},
};

class RaceTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(TOVRA_BINARY_DIR) / "test-scratch" / "velmora_race";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Two tapes on one grid and one valid time with different fields: the two writers of a frame publish
    // different bytes under the same names.
    std::ofstream batch(dir_ / "tapes.txt");
    batch << "tape " << quote((dir_ / "a.nc").string()) << " --rows 6 --cols 12 --levels 2 --seed 1\n"
          << "tape " << quote((dir_ / "b.nc").string()) << " --rows 6 --cols 12 --levels 2 --seed 2\n";
    batch.close();
    ASSERT_EQ(shell(std::string(TOVRA_PYTHON) + " " + quote(TOVRA_FIXTURE_DIR "/velmora_tape.py") + " batch " +
                    quote((dir_ / "tapes.txt").string())),
              0);
    std::string a(3000, '\0'), b(70000, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 1);
    spit(dir_ / "a.npz", a);
    spit(dir_ / "b.npz", b);
  }

  // The request of writer `w` ("a" or "b") into `out`.
  static std::string request(const std::string& action, const std::string& w, const fs::path& out) {
    if (action == "install") {
      return "{\"action\":\"install\",\"path\":\"" + (dir_ / (w + ".npz")).string() + "\",\"dest\":\"" +
             (out / "statics.npz").string() + "\"}";
    }
    return "{\"action\":\"" + action + "\",\"tape\":\"" + (dir_ / (w + ".nc")).string() + "\",\"out\":\"" +
           out.string() + "\",\"id\":\"race-" + w + "\",\"init\":\"2024-01-01T00:00:00Z\"}";
  }

  static Contents snapshot(const fs::path& out, const std::vector<std::string>& targets) {
    Contents c;
    for (const auto& t : targets) c[t] = slurp_if_present(out / t);
    return c;
  }

  // Every file below `out` whose name ends in ".tmp".
  static std::vector<std::string> temporaries(const fs::path& out) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().ends_with(".tmp")) found.push_back(it->path().string());
    }
    return found;
  }

  static fs::path dir_;
};

fs::path RaceTest::dir_;

TEST_P(RaceTest, BothWritersSucceedAndEachTargetIsOneWholeFile) {
  const RaceCase& c = GetParam();
  const fs::path work = dir_ / c.action;
  fs::remove_all(work);
  fs::create_directories(work);

  // Each writer's files when it runs alone.
  std::map<std::string, Contents> alone;
  for (const std::string w : {"a", "b"}) {
    const fs::path out = work / ("alone-" + w);
    spit(work / ("request-" + w), request(c.action, w, out));
    ASSERT_EQ(finish(start_race_velmora(work / ("request-" + w), work / ("err-" + w))), 0)
        << c.action << " of " << w << " alone: " << slurp_if_present(work / ("err-" + w)).value_or("");
    alone[w] = snapshot(out, c.targets);
    for (const auto& [name, bytes] : alone[w]) ASSERT_TRUE(bytes.has_value()) << w << " left no " << name;
  }
  ASSERT_NE(alone["a"], alone["b"]) << "the two writers must publish different files";

  const fs::path out = work / "raced";
  for (const std::string w : {"a", "b"}) spit(work / ("request-" + w), request(c.action, w, out));
  const int n = rounds();
  int whole = 0;
  for (int i = 0; i < n; ++i) {
    // Every fourth race starts from nothing, so the writers also race to create the directories; one in
    // four finds a temporary file that a killed writer left under each target's temporary name.
    if (i % 4 == 0) fs::remove_all(out);
    if (i % 4 == 2) {
      for (const auto& t : c.targets) {
        fs::create_directories((out / t).parent_path());
        spit(out / (t + ".tmp"), "left by a killed writer");
      }
    }
    // A before B in odd rounds, B before A in even ones: neither one always has the head start.
    const bool a_first = i % 2 == 1;
    const Running first = start_race_velmora(work / (a_first ? "request-a" : "request-b"), work / "err-first");
    const Running second = start_race_velmora(work / (a_first ? "request-b" : "request-a"), work / "err-second");
    const int first_status = finish(first);
    const int second_status = finish(second);
    EXPECT_EQ(first_status, 0) << c.action << " race " << i << ", first writer: "
                               << slurp_if_present(first.err).value_or("");
    EXPECT_EQ(second_status, 0) << c.action << " race " << i << ", second writer: "
                                << slurp_if_present(second.err).value_or("");
    const Contents now = snapshot(out, c.targets);
    bool ok = true;
    if (c.action == "frame") {
      // The globe file may be either writer's; the state file and its record are one writer's pair.
      const std::string js = "f006.js";
      ok = now.at(js) == alone["a"].at(js) || now.at(js) == alone["b"].at(js);
      for (const std::string w : {"a", "b"}) {
        if (now.at(".acc/f006.f64") == alone[w].at(".acc/f006.f64")) {
          ok = ok && now.at(".acc/f006.json") == alone[w].at(".acc/f006.json");
        }
      }
      ok = ok && (now.at(".acc/f006.f64") == alone["a"].at(".acc/f006.f64") ||
                  now.at(".acc/f006.f64") == alone["b"].at(".acc/f006.f64"));
    } else {
      ok = now == alone["a"] || now == alone["b"];
    }
    EXPECT_TRUE(ok) << c.action << " race " << i << ": a target is not one whole file of one writer";
    const auto left = temporaries(out);
    EXPECT_TRUE(left.empty()) << c.action << " race " << i << " left " << left.size() << " temporary files, "
                              << left.front();
    if (first_status == 0 && second_status == 0 && ok && left.empty()) ++whole;
    if (::testing::Test::HasFailure() && i >= 3) break;
  }
  std::printf("race test %s: %d of %d races with both writers done and every target whole\n", c.action.c_str(),
              whole, n);
  RecordProperty("races", n);
  RecordProperty("whole", whole);
  EXPECT_EQ(whole, n);
}

INSTANTIATE_TEST_SUITE_P(Actions, RaceTest, ::testing::ValuesIn(kRaceCases),
                         [](const auto& info) { return info.param.action; });

}  // namespace
