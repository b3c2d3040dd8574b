// A set of files published by rename: its temporaries renamed in order by the commit, removed when the set
// is dropped or a rename fails (the files renamed before staying published); a name taken at creation is
// left to its owner or replaced without following a link, as the caller asks; a terminating signal before
// the commit removes the temporaries. What a signal during the renames does is seen at the system call
// itself, in the programs' own tests (tests/apps/*/publish_signal_test.cpp).
#include "common/publish.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using common::PublishSet;
using tovra_test::slurp;
using tovra_test::spit;

fs::path publish_scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = fs::path(TOVRA_BINARY_DIR) / "test-scratch" / "publish" / info->name();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> published_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Creates the temporary of `name` in `set` holding `text`; the errno of the creation.
int stage_text(PublishSet& set, const fs::path& dir, const std::string& name, const std::string& text,
          PublishSet::Leftover leftover = PublishSet::Leftover::kReplace) {
  common::Fd fd;
  const int e = set.create((dir / (name + ".tmp")).string(), (dir / name).string(), 0644, leftover, fd);
  if (e == 0) {
    EXPECT_EQ(common::write_all(fd.get(), text.data(), text.size()), 0);
  }
  return e;
}

TEST(PublishSet, CommitRenamesEveryFileAndADroppedSetNone) {
  const fs::path dir = publish_scratch();
  spit(dir / "a", "old a");
  {
    PublishSet dropped;
    ASSERT_EQ(stage_text(dropped, dir, "a", "new a"), 0);
    ASSERT_EQ(stage_text(dropped, dir, "b", "new b"), 0);
    EXPECT_EQ(published_names(dir), (std::vector<std::string>{"a", "a.tmp", "b.tmp"}));
  }
  EXPECT_EQ(published_names(dir), std::vector<std::string>{"a"});
  EXPECT_EQ(slurp(dir / "a"), "old a");

  PublishSet set;
  ASSERT_EQ(stage_text(set, dir, "a", "new a"), 0);
  ASSERT_EQ(stage_text(set, dir, "b", "new b"), 0);
  EXPECT_EQ(set.commit(), 0);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(published_names(dir), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slurp(dir / "a"), "new a");
  EXPECT_EQ(slurp(dir / "b"), "new b");
}

// A rename that fails (its target is a directory) ends the commit with its errno: what was renamed before it
// stays published, what comes after is removed.
TEST(PublishSet, FailedRenameRemovesTheRest) {
  const fs::path dir = publish_scratch();
  fs::create_directories(dir / "b" / "inside");
  PublishSet set;
  ASSERT_EQ(stage_text(set, dir, "a", "new a"), 0);
  ASSERT_EQ(stage_text(set, dir, "b", "new b"), 0);
  ASSERT_EQ(stage_text(set, dir, "c", "new c"), 0);
  EXPECT_EQ(set.commit(), EISDIR);
  EXPECT_EQ(published_names(dir), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slurp(dir / "a"), "new a");
  EXPECT_TRUE(fs::is_directory(dir / "b"));
}

// What stands at a temporary's name: refused and left alone, or replaced; a link there is never followed.
TEST(PublishSet, NameTakenAtCreation) {
  const fs::path dir = publish_scratch();
  spit(dir / "victim", "not ours");
  fs::create_symlink("victim", dir / "a.tmp");
  spit(dir / "b.tmp", "another run's");
  PublishSet set;
  EXPECT_EQ(stage_text(set, dir, "b", "new b", PublishSet::Leftover::kRefuse), EEXIST);
  EXPECT_EQ(stage_text(set, dir, "a", "new a", PublishSet::Leftover::kRefuse), EEXIST);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(slurp(dir / "b.tmp"), "another run's");
  ASSERT_EQ(stage_text(set, dir, "a", "new a", PublishSet::Leftover::kReplace), 0);
  EXPECT_EQ(set.commit(), 0);
  EXPECT_EQ(slurp(dir / "a"), "new a");
  EXPECT_FALSE(fs::is_symlink(dir / "a"));
  EXPECT_EQ(slurp(dir / "victim"), "not ours");
  EXPECT_EQ(published_names(dir), (std::vector<std::string>{"a", "b.tmp", "victim"}));
}

// A terminating signal before the commit removes every temporary of the set and ends the process with the
// signal's status; the file published before stays.
TEST(PublishSet, SignalBeforeTheCommitRemovesTheTemporaries) {
  const fs::path dir = publish_scratch();
  spit(dir / "a", "old a");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    common::remove_temporaries_on_termination();
    PublishSet set;
    if (stage_text(set, dir, "a", "new a") != 0 || stage_text(set, dir, "b", "new b") != 0) ::_exit(2);
    ::raise(SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(published_names(dir), std::vector<std::string>{"a"});
  EXPECT_EQ(slurp(dir / "a"), "old a");
}

}  // namespace
