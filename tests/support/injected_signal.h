// A program run under strace with a signal sent to it at one chosen system call (strace's
// `-e inject=SYSCALL:signal=SIG:when=N`), for the tests of what a terminating signal leaves at each step of
// publishing. Only the program's first thread is traced: it is the one that creates and renames the files,
// and its calls come in the same order on every run of the same request, so a call found in one run's trace
// (the first `openat` naming a temporary file, the second `rename`) is the same call in the next run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace tovra_test {

inline const std::string kStrace = "/usr/bin/strace";

inline bool strace_available() { return ::access(kStrace.c_str(), X_OK) == 0; }

// One system call of a run: the first call of `syscall` whose traced line holds `marker`.
struct SyscallMark {
  std::string syscall;  // "openat", "rename"
  std::string marker;   // a path the call names, or a part of it
};

// The lines of `trace` that are calls of `syscall`, in order.
inline std::vector<std::string> traced_calls(const std::string& trace, const std::string& syscall) {
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(syscall + "(", 0) == 0) calls.push_back(line);
  }
  return calls;
}

// The 1-based count of the marked call among the calls of its system call in `trace`; 0 when it is absent.
inline int call_ordinal(const std::string& trace, const SyscallMark& mark) {
  const std::vector<std::string> calls = traced_calls(trace, mark.syscall);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].find(mark.marker) != std::string::npos) return static_cast<int>(i + 1);
  }
  return 0;
}

// Runs `argv` under strace, its first thread's calls of `traced` (a comma-separated list) written to
// `trace_path`, and, when `inject` is not empty, strace's injection qualifier (without "inject="); `options`
// are more of strace's own (-y, to see the path of each descriptor).
inline ChildEnd run_traced(const std::vector<std::string>& argv, const ChildSetup& setup,
                           const std::filesystem::path& trace_path, const std::string& traced,
                           const std::string& inject = "", const std::vector<std::string>& options = {}) {
  // LeakSanitizer's exit check stops the threads by ptrace, which a traced process cannot: the check is
  // left to the runs of the same program that are not traced.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  std::vector<std::string> args = {kStrace, "-o", trace_path.string(), "-E", "ASAN_OPTIONS=" + asan_options,
                                   "-e", "trace=" + traced};
  if (!inject.empty()) {
    args.push_back("-e");
    args.push_back("inject=" + inject);
  }
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return wait_child(start_child(args, setup));
}

// What a run with a signal at a marked call did: how it ended, and whether the call the signal came at was
// the marked one.
struct SignalledRun {
  ChildEnd end;
  bool hit_mark = false;  // the call at the ordinal holds the marker in this run's trace too
  std::string trace;
};

// Runs `argv` with `sig` sent at the `ordinal`-th call of the mark's system call (found by call_ordinal in
// the trace of a run without the signal), tracing that system call into `trace_path`.
inline SignalledRun run_with_signal_at(const std::vector<std::string>& argv, const ChildSetup& setup,
                                       const std::filesystem::path& trace_path, const SyscallMark& mark, int ordinal,
                                       int sig) {
  SignalledRun run;
  run.end = run_traced(argv, setup, trace_path, mark.syscall,
                       mark.syscall + ":signal=" + std::to_string(sig) + ":when=" + std::to_string(ordinal));
  run.trace = slurp(trace_path);
  const std::vector<std::string> calls = traced_calls(run.trace, mark.syscall);
  run.hit_mark = ordinal > 0 && static_cast<size_t>(ordinal) <= calls.size() &&
                 calls[static_cast<size_t>(ordinal) - 1].find(mark.marker) != std::string::npos;
  return run;
}

}  // namespace tovra_test
