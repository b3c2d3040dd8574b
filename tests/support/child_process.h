// A program started the way a batch system starts it, for the tests of how it ends: standard streams from
// and to files (standard output may instead be closed, or a descriptor of the test's own such as a pipe),
// the terminating signals and SIGXFSZ at their default actions (or ignored, as nohup leaves SIGHUP), an
// optional file-size limit, an optional working directory that is removed before the program runs; and a
// wait that gives up, so that a program that never ends fails its test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovra_test {

struct ChildSetup {
  std::string stdin_path = "/dev/null";
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  int stdout_fd = -1;            // when set, standard output is this descriptor instead of stdout_path
  bool close_stdout = false;     // started with standard output closed
  std::string cwd;               // empty: the test's own
  bool remove_cwd = false;       // rmdir the working directory once in it (it must be empty)
  rlim_t file_size_limit = 0;    // RLIMIT_FSIZE in bytes; 0 for none
  std::vector<int> ignored_signals;
};

// Starts argv[0] with argv; -1 when it cannot be started.
inline pid_t start_child(const std::vector<std::string>& argv, const ChildSetup& setup) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the child of a test process.
  const int in = ::open(setup.stdin_path.c_str(), O_RDONLY);
  const int out =
      setup.stdout_fd >= 0 ? setup.stdout_fd : ::open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (setup.close_stdout) ::close(1);
  if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(126);
  if (setup.remove_cwd && ::rmdir(setup.cwd.c_str()) != 0) ::_exit(126);
  if (setup.file_size_limit) {
    const struct rlimit rl = {setup.file_size_limit, setup.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) ::signal(s, SIG_DFL);
  for (const int s : setup.ignored_signals) ::signal(s, SIG_IGN);
  ::execve(args[0], args.data(), environ);
  ::_exit(127);
}

// How a child ended.
struct ChildEnd {
  bool timed_out = false;  // still running after the wait; it was killed
  int exit_status = -1;    // when it exited
  int signal = 0;          // the signal that ended it
};

inline ChildEnd wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildEnd end;
  if (pid <= 0) return end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return end;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      end.timed_out = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// Stops a running child and waits until it is stopped; false when it ended first (it is then reaped).
inline bool stop_child(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// The files created in one directory from now on, by name, as the kernel reports them (inotify): a test
// catches a program the moment its temporary file appears.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;
  bool valid() const { return fd_ >= 0; }

  // The name of the next file created whose name begins with `prefix`; empty when none appears in time.
  std::string next(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      alignas(struct inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0 && std::strncmp(e->name, prefix.c_str(), prefix.size()) == 0) return e->name;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace tovra_test
