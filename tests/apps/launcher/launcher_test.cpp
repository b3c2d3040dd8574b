// The launch routine piece by piece: the dunmere path, the argument vector (with the empty-vector
// fallback), the own-path lookup and the errors that never reach an exec.
#include "apps/launcher/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Calls the launcher functions inside the test process, which reaches inputs that are awkward to
// produce by starting a program: an empty argument vector, embedded nul bytes, links of a chosen
// length. The path, argument and message builders are compared by returned value.
// exec_batch_program returns only when no exec took place, so its tests give it calls that must
// fail. read_own_path is also pointed at links and other entries made in temporary directories,
// which each test removes at its end.
TEST(BatchProgramPath, ReplacesTheLastComponentWithDunmere) {
  // Trailing slashes do not count as a component, so "/opt/jobs/bin/" loses "bin". The rest is
  // kept as text: ".." is not resolved and the doubled slash in "/srv//bin" stays. Linux appends "
  // (deleted)" to the link of a removed executable, and that suffix goes with the last component.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/jobs/bin/kastiro", "/opt/jobs/bin/dunmere"},
      {"/kastiro", "/dunmere"},
      {"/", "/dunmere"},
      {"/opt/jobs/bin/", "/opt/jobs/dunmere"},
      {"/a b/c\td/talusk", "/a b/c\td/dunmere"},
      {"/srv/bin/plendra (deleted)", "/srv/bin/dunmere"},
      {"/srv//bin//morvit", "/srv//bin/dunmere"},
      {"/srv/bin/..", "/srv/bin/../dunmere"},
      {"rel/dir/kastiro", "rel/dir/dunmere"},
      // Without any separator execvp would search PATH; the result always names a path.
      {"kastiro", "./dunmere"},
      {"", "./dunmere"},
  };
  for (const auto& [own, expected] : cases) EXPECT_EQ(launcher::batch_program_path(own), expected) << own;
}

TEST(BatchArguments, EmptyVectorFallsBackToTheProgramName) {
  const char* none[] = {nullptr};
  for (const char* program : {"talusk", "morvit", "plendra", "kastiro"}) {
    EXPECT_EQ(launcher::batch_arguments(0, none, program), std::vector<std::string>{program});
    // With a count of zero the array must not be read, so a null pointer has to work too.
    EXPECT_EQ(launcher::batch_arguments(0, nullptr, program), std::vector<std::string>{program});
  }
}

TEST(BatchArguments, PresentNamesAndArgumentsPassUnchanged) {
  // A vector holding one empty string is not an empty vector: its name stays empty and "talusk"
  // must not replace it.
  const std::vector<std::vector<std::string>> cases = {
      {"kastiro"},
      {""},
      {"run-it", "", "a b", "--help", "\xff"},
  };
  for (const auto& argv : cases) {
    std::vector<const char*> raw;
    for (const auto& a : argv) raw.push_back(a.c_str());
    // The terminating null follows the C convention for argv and is not included in the count
    // passed below.
    raw.push_back(nullptr);
    EXPECT_EQ(launcher::batch_arguments(static_cast<int>(argv.size()), raw.data(), "talusk"), argv);
  }
}

TEST(ExecBatchProgram, NulBytesStopTheCallBeforeExec) {
  // The length keeps all three bytes. As a C string this would end at "a", so an exec would
  // silently receive a shortened value.
  const std::string nul("a\0b", 3);
  // The nul sits in the path, in argv[0] and in a later argument, so each position has to be
  // checked.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/bin/true" + nul, {"x"}},
      {"/bin/true", {nul}},
      {"/bin/true", {"x", "fine", nul}},
  };
  for (const auto& [path, args] : cases) {
    // /bin/true would replace this test process if the call were made.
    launcher::LaunchError e = launcher::exec_batch_program(path, args);
    EXPECT_EQ(e.text, "nul byte found in provided data");
  }
}

TEST(ExecBatchProgram, FailedExecReturnsTheOsErrorText) {
  std::string dir = (fs::temp_directory_path() / "launcher-unit-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The directory exists but holds no dunmere, giving ENOENT (2). The second call names the
  // directory itself, which cannot be executed and gives EACCES (13).
  launcher::LaunchError e = launcher::exec_batch_program(dir + "/dunmere", {"kastiro"});
  EXPECT_EQ(e.text, std::string(std::strerror(ENOENT)) + " (os error 2)");
  e = launcher::exec_batch_program(dir, {"kastiro"});
  EXPECT_EQ(e.text, std::string(std::strerror(EACCES)) + " (os error 13)");
  fs::remove_all(dir);
}

TEST(ReadOwnPath, ResolvesLinksOfAnyLength) {
  auto self = launcher::read_own_path();
  ASSERT_TRUE(self.ok()) << self.error().text;
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe").string());

  std::string dir = (fs::temp_directory_path() / "launcher-unit-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Lengths around the first buffer size and far beyond it; the targets need not exist.
  for (size_t len : {1u, 255u, 256u, 257u, 511u, 512u, 4000u}) {
    std::string target = "/" + std::string(len - 1, 'x');
    // Keeps every component below 200 characters while the whole target grows. For length 257 the
    // slashes are at 0 and 200; for length 1 the target is just "/".
    for (size_t i = 200; i < target.size(); i += 200) target[i] = '/';
    std::string link = dir + "/link" + std::to_string(len);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << len;
    auto got = launcher::read_own_path(link.c_str());
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, target) << len;
  }
  fs::remove_all(dir);
}

TEST(ReadOwnPath, FailuresCarryTheirTexts) {
  std::string dir = (fs::temp_directory_path() / "launcher-unit-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string plain = dir + "/plain";
  fs::create_directory(plain);
  // An absent link gives the fixed /proc text whatever path was asked for, while other failures
  // carry the system's message.
  auto missing = launcher::read_own_path((dir + "/absent").c_str());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "no /proc/self/exe available. Is /proc mounted?");
  // The entry is a directory, and reading a non-link as a link fails with EINVAL (22).
  auto not_link = launcher::read_own_path(plain.c_str());
  ASSERT_FALSE(not_link.ok());
  EXPECT_EQ(not_link.error().text, std::string(std::strerror(EINVAL)) + " (os error 22)");
  fs::remove_all(dir);
}

TEST(LaunchFailureLine, NamesTheProgramAndEndsInOneNewline) {
  for (const char* program : {"talusk", "morvit", "plendra", "kastiro"}) {
    // The error text comes without a newline; the function adds the only one.
    EXPECT_EQ(launcher::launch_failure_line(program, "nul byte found in provided data"),
              std::string(program) + ": cannot launch dunmere: nul byte found in provided data\n");
  }
}

}  // namespace
