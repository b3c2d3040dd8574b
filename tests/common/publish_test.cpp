// A set of files published by rename: its temporaries renamed in order by the commit, removed when the set
// is dropped or a rename fails (the files renamed before put back); a target that is not a regular file
// refused; a name taken at creation is
// left to its owner or replaced without following a link, as the caller asks; a terminating signal before
// the commit removes the temporaries. What a signal during the renames does is seen at the system call
// itself, in the programs' own tests (tests/apps/*/publish_signal_test.cpp).
#include "common/publish.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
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

// The backup of an earlier file left by a killed run (a.old, where the temporaries' names are the run's own)
// is replaced by the next run's and gone after its commit; where the names are not the run's own, a backup
// takes a name of this process's and what stands at a.old is left alone.
TEST(PublishSet, AKilledRunsBackupIsReplacedWhereTheNamesAreTheRunsOwn) {
  const fs::path dir = publish_scratch();
  for (const auto leftover : {PublishSet::Leftover::kReplace, PublishSet::Leftover::kRefuse}) {
    const bool own = leftover == PublishSet::Leftover::kReplace;
    SCOPED_TRACE(own ? "names of the run's own" : "names of any run");
    fs::remove_all(dir / "a.tmp");
    fs::remove_all(dir / "b.tmp");
    spit(dir / "a", "old a");
    spit(dir / "b", "old b");
    spit(dir / "a.old", "a killed run's backup");
    PublishSet set;
    ASSERT_EQ(stage_text(set, dir, "a", "new a", leftover), 0);
    ASSERT_EQ(stage_text(set, dir, "b", "new b", leftover), 0);
    ASSERT_EQ(set.commit(), 0) << set.failure_text();
    EXPECT_EQ(slurp(dir / "a"), "new a");
    EXPECT_EQ(slurp(dir / "b"), "new b");
    EXPECT_EQ(published_names(dir), own ? (std::vector<std::string>{"a", "b"})
                                        : (std::vector<std::string>{"a", "a.old", "b"}));
    fs::remove_all(dir / "a.old");
  }
}

// A target that is neither a regular file nor a link refuses the set before any rename: the file that
// was there stays what it was, nothing of the set is published and no temporary is left.
struct PublishNodeCase {
  std::string name;
  std::function<bool(const fs::path&)> make;
  std::string kind;
};

void expect_publish_refused(const fs::path& dir, const PublishNodeCase& c) {
  SCOPED_TRACE(c.name);
  const fs::path d = dir / c.name;
  fs::create_directories(d);
  ASSERT_TRUE(c.make(d / "b")) << "cannot make the node: " << std::strerror(errno);
  const auto type_before = fs::symlink_status(d / "b").type();
  const std::string refusal =
      (d / "b").string() + " is " + c.kind + ", not a regular file; a published file replaces only a regular file";
  // Refused at the creation of its temporary...
  {
    PublishSet set;
    ASSERT_EQ(stage_text(set, d, "a", "new a"), 0);
    EXPECT_EQ(stage_text(set, d, "b", "new b"), PublishSet::kTargetRefused);
    EXPECT_EQ(set.failure_text(), refusal);
  }
  // ...and at the commit, when it came there after.
  fs::rename(d / "b", d / "b.aside");
  PublishSet set;
  ASSERT_EQ(stage_text(set, d, "a", "new a"), 0);
  ASSERT_EQ(stage_text(set, d, "b", "new b"), 0);
  fs::rename(d / "b.aside", d / "b");
  EXPECT_EQ(set.commit(), PublishSet::kTargetRefused);
  EXPECT_EQ(set.failure_text(), refusal);
  EXPECT_EQ(published_names(d), std::vector<std::string>{"b"});
  EXPECT_EQ(fs::symlink_status(d / "b").type(), type_before);
}

TEST(PublishSet, RefusesADeviceNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes are made by root only";
  const fs::path dir = publish_scratch();
  // A container may hold root without the right to make device nodes.
  if (::mknod((dir / "probe").c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  fs::remove(dir / "probe");
  // The numbers of /dev/full and of a loop device, made here in the scratch directory.
  expect_publish_refused(dir, {"chr", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 7)) == 0; },
                       "a character device"});
  expect_publish_refused(dir, {"blk", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFBLK | 0644, ::makedev(7, 200)) == 0; },
                       "a block device"});
  // A link to a device is replaced by the rename; the device stays a device, never written.
  const fs::path d = dir / "link";
  fs::create_directories(d);
  ASSERT_EQ(::mknod((d / "full").c_str(), S_IFCHR | 0644, ::makedev(1, 7)), 0);
  fs::create_symlink("full", d / "b");
  PublishSet set;
  ASSERT_EQ(stage_text(set, d, "b", "new b"), 0);
  ASSERT_EQ(set.commit(), 0) << set.failure_text();
  EXPECT_EQ(slurp(d / "b"), "new b");
  EXPECT_TRUE(fs::is_character_file(d / "full"));
  EXPECT_EQ(published_names(d), (std::vector<std::string>{"b", "full"}));
}

TEST(PublishSet, RefusesATargetThatIsNotAFile) {
  const fs::path dir = publish_scratch();
  expect_publish_refused(dir, {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "a FIFO"});
  expect_publish_refused(dir, {"dir", [](const fs::path& p) { return fs::create_directories(p / "inside"); }, "a directory"});
  expect_publish_refused(dir, {"sock",
                       [](const fs::path& p) {
                         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                         sockaddr_un a{};
                         a.sun_family = AF_UNIX;
                         if (s < 0 || p.string().size() >= sizeof a.sun_path) return false;
                         std::memcpy(a.sun_path, p.c_str(), p.string().size());
                         const bool made = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                         ::close(s);
                         return made;
                       },
                       "a socket"});

  // A link at the target is replaced by the rename, whatever it names: a FIFO stays a FIFO beside it.
  const fs::path d = dir / "link";
  fs::create_directories(d);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", d / "b");
  PublishSet set;
  ASSERT_EQ(stage_text(set, d, "b", "new b"), 0);
  ASSERT_EQ(set.commit(), 0) << set.failure_text();
  EXPECT_EQ(slurp(d / "b"), "new b");
  EXPECT_TRUE(fs::is_fifo(d / "fifo"));
  EXPECT_EQ(published_names(d), (std::vector<std::string>{"b", "fifo"}));
}

// A rename that fails part-way puts back the earlier set: the earlier files over the targets already
// replaced, the new files removed where there was none; no temporary and no backup is left.
TEST(PublishSet, FailedRenamePutsTheEarlierSetBack) {
  const fs::path dir = publish_scratch();
  struct Case {
    std::string name;
    std::vector<std::string> earlier;  // the files there before, each holding "old <name>"
    std::string failing;               // whose temporary goes missing before the commit
  };
  const std::vector<Case> cases = {
      {"all there, the last fails", {"a", "b", "c"}, "c"},
      {"all there, the second fails", {"a", "b", "c"}, "b"},
      {"none there", {}, "c"},
      {"some there", {"b"}, "c"},
      {"the first fails", {"a", "b", "c"}, "a"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path d = dir / std::to_string(i);
    fs::create_directories(d);
    for (const std::string& f : c.earlier) spit(d / f, "old " + f);
    const auto before = published_names(d);
    PublishSet set;
    for (const std::string f : {"a", "b", "c"}) ASSERT_EQ(stage_text(set, d, f, "new " + f), 0);
    fs::remove(d / (c.failing + ".tmp"));
    EXPECT_EQ(set.commit(), ENOENT);
    EXPECT_EQ(set.failure_text(), "cannot rename " + (d / (c.failing + ".tmp")).string() + " over " +
                                      (d / c.failing).string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(published_names(d), before);
    for (const std::string& f : c.earlier) EXPECT_EQ(slurp(d / f), "old " + f);
  }
}

// The set flushes each temporary before its rename and the directory after the last one: seen from the
// file's own descriptor, whose data is on disk by the commit, the commit succeeds on a file system that
// flushes (the programs' tests see the calls themselves).
TEST(PublishSet, CommitAfterTheWritersDescriptorIsClosed) {
  const fs::path dir = publish_scratch();
  PublishSet set;
  common::Fd fd;
  ASSERT_EQ(set.create((dir / "a.tmp").string(), (dir / "a").string(), 0644, PublishSet::Leftover::kReplace, fd,
                       PublishSet::Flush::kAll),
            0);
  ASSERT_EQ(common::write_all(fd.get(), "abc", 3), 0);
  ASSERT_EQ(fd.close(), 0);
  ASSERT_EQ(set.commit(), 0) << set.failure_text();
  EXPECT_EQ(slurp(dir / "a"), "abc");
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
