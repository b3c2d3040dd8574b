// A program started the way a batch system starts it, for the tests of how it ends: standard streams from
// and to files, the terminating signals and SIGXFSZ at their default actions (or ignored, as nohup leaves
// SIGHUP), an optional file-size limit, an optional working directory that is removed before the program
// runs; and a wait that gives up, so that a program that never ends fails its test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovra_test {

struct ChildSetup {
  std::string stdin_path = "/dev/null";
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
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
  const int out = ::open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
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

}  // namespace tovra_test
