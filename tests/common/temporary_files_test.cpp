// The removal of registered temporary files by a terminating signal, in a child process of its own: the
// registered file goes, a released one stays, the child ends with the signal's own status; a signal ignored
// when the handler was installed stays ignored; the worker pool's threads never take these signals.
#include "common/temporary_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/worker_pool.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(TOVRA_BINARY_DIR) / "test-scratch" / "temporary_files";
  fs::create_directories(dir);
  const fs::path p = dir / (name + "-" + std::to_string(::getpid()));
  fs::remove(p);
  return p;
}

void create(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

// Runs `body` in a child with the terminating signals at their defaults, `ignored` ignored; its wait status.
template <typename F>
int in_child(int ignored, F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TemporaryFiles, SignalRemovesRegisteredFilesAndEndsWithItsStatus) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path live = scratch("live"), released = scratch("released"), moved = scratch("moved");
    const int status = in_child(0, [&] {
      common::remove_temporaries_on_termination();
      common::TemporaryPath a(live.string());
      create(live);
      common::TemporaryPath b(released.string());
      create(released);
      b.release();
      // A registration moved into another keeps its file registered.
      common::TemporaryPath c;
      c = common::TemporaryPath(moved.string());
      create(moved);
      ::raise(sig);
      ::_exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(released));
    fs::remove(released);
  }
}

TEST(TemporaryFiles, SignalIgnoredAtInstallStaysIgnored) {
  const fs::path live = scratch("ignored");
  const int status = in_child(SIGHUP, [&] {
    common::remove_temporaries_on_termination();
    common::TemporaryPath a(live.string());
    create(live);
    ::raise(SIGHUP);
    a.release();
    ::_exit(7);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_TRUE(fs::exists(live));
  fs::remove(live);
}

TEST(TemporaryFiles, EveryFreedSlotIsReused) {
  // More registrations over a run's life than slots: each released one makes room for the next.
  for (size_t i = 0; i < 4 * common::detail::kTemporarySlots; ++i) {
    common::TemporaryPath p("/nonexistent/" + std::to_string(i));
    EXPECT_TRUE(p.registered()) << i;
  }
  // A name longer than any the system opens is not registered (nothing of that name can exist).
  EXPECT_FALSE(common::TemporaryPath(std::string(common::detail::kTemporaryPathBytes, 'x')).registered());
  EXPECT_FALSE(common::TemporaryPath("").registered());
}

TEST(TemporaryFiles, WorkerThreadsKeepTheSignalsBlocked) {
  common::WorkerPool pool(3);
  std::atomic<int> unblocked{0};
  auto r = pool.parallel_for(64, [&](size_t) -> common::Result<void, common::WorkItemFault> {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
      if (!sigismember(&mask, s)) ++unblocked;
    }
    return {};
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(unblocked.load(), 0);
  // The thread that made the pool keeps its own mask.
  sigset_t mine;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

}  // namespace
