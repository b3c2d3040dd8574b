// The launch routine shared by talusk, morvit, plendra and kastiro: each replaces its own process image
// with the batch program `dunmere` that lies beside its own executable, under the name it was invoked by.
//
// Header-only so that each program compiles it with its own name and markers, and so that the tests can
// drive the pieces one by one.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/io.h"
#include "common/os_error.h"
#include "common/result.h"

namespace launcher {

// The file name of the batch program, looked for only in the launcher's own directory.
inline constexpr std::string_view kBatchProgramName = "dunmere";

inline constexpr std::string_view kNoProcSelfExe = "no /proc/self/exe available. Is /proc mounted?";
inline constexpr std::string_view kNulByte = "nul byte found in provided data";

// Why dunmere could not be started; the text stands after "{program}: cannot launch dunmere: ".
struct LaunchError {
  std::string text;
};

// Keeps a marker text in the executable: the empty asm takes its address as an input the compiler cannot
// see through, so the array is neither dropped nor folded, and nothing else is done with it.
inline void keep_marker(const char* text) { asm volatile("" : : "r"(text) : "memory"); }

// The state every launcher starts dunmere from: descriptors 0 to 2 open (a closed one on /dev/null, so
// dunmere never writes its output into a file it opened itself), and SIGPIPE ignored until the exec
// resets it, so that a vanished reader of standard error cannot kill the launcher before it reports.
inline void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened == -1) std::abort();
    if (opened != fd) {
      // Lower descriptors are open by now, so open() hands out fd itself; this only guards the order.
      if (dup2(opened, fd) == -1) std::abort();
      close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// Resolves a symbolic link to its target bytes; `link` is "/proc/self/exe" in the programs.
inline common::Result<std::string, LaunchError> read_own_path(const char* link = "/proc/self/exe") {
  // Targets are bounded by the kernel's path limit; the cap only stops a runaway loop.
  constexpr size_t kMaxTarget = size_t{1} << 20;
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(link, buf.data(), buf.size());
    if (n < 0) {
      int e = errno;
      if (e == ENOENT) return common::err(LaunchError{std::string(kNoProcSelfExe)});
      return common::err(LaunchError{common::os_error_text(e)});
    }
    // A result that fills the buffer may have been cut short: grow and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= kMaxTarget) return common::err(LaunchError{common::os_error_text(ENAMETOOLONG)});
    buf.resize(buf.size() * 2);
  }
}

// The path of dunmere beside the executable at `own_path`: the last component is replaced by "dunmere".
// /opt/jobs/bin/kastiro gives /opt/jobs/bin/dunmere and /kastiro gives /dunmere.
inline std::string batch_program_path(std::string_view own_path) {
  std::string_view dir = own_path;
  // Trailing separators do not end a component; the root stays the root.
  size_t end = dir.find_last_not_of('/');
  if (end != std::string_view::npos) {
    std::string_view trimmed = dir.substr(0, end + 1);
    size_t slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    // "." and ".." name directories, not a file: such a path is the directory itself.
    if (last != "." && last != "..") {
      if (slash == std::string_view::npos) {
        dir = {};
      } else {
        size_t keep = trimmed.find_last_not_of('/', slash);
        dir = keep == std::string_view::npos ? trimmed.substr(0, 1) : trimmed.substr(0, keep + 1);
      }
    }
  }
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kBatchProgramName;
  // execvp searches PATH for a name without a separator; dunmere must only ever come from our own
  // directory, so a bare own name (the kernel never gives one) stays relative to the working directory.
  if (path.find('/') == std::string::npos) path.insert(0, "./");
  return path;
}

// The argument vector for dunmere: the invoked name (the launcher's own program name when the vector is
// empty) followed by every other argument unchanged.
inline std::vector<std::string> batch_arguments(int argc, const char* const* argv, std::string_view program_name) {
  std::vector<std::string> args;
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    args.emplace_back(program_name);
    return args;
  }
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

// Replaces the process image with `path`; returns only when that did not happen.
inline LaunchError exec_batch_program(const std::string& path, const std::vector<std::string>& args) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(path)) return LaunchError{std::string(kNulByte)};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) {
    if (has_nul(a)) return LaunchError{std::string(kNulByte)};
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  // An ignored SIGPIPE survives exec; dunmere starts with the default disposition.
  std::signal(SIGPIPE, SIG_DFL);
  execvp(path.c_str(), argv.data());
  int e = errno;
  // Back to ignoring it, so a closed standard error ends in status 1 rather than a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return LaunchError{common::os_error_text(e)};
}

inline std::string launch_failure_line(std::string_view program_name, std::string_view text) {
  std::string line(program_name);
  line += ": cannot launch dunmere: ";
  line += text;
  line += '\n';
  return line;
}

// Writes the failure line in one piece; a failure to write is reported nowhere.
inline void report_launch_failure(std::string_view program_name, std::string_view text) {
  const std::string line = launch_failure_line(program_name, text);
  (void)common::write_all(STDERR_FILENO, line.data(), line.size());
}

// Starts dunmere; returns the launcher's exit status when it could not.
inline int launcher_main(std::string_view program_name, int argc, const char* const* argv) {
  auto own = read_own_path();
  if (!own.ok()) {
    report_launch_failure(program_name, own.error().text);
    return 1;
  }
  std::string path = batch_program_path(*own);
  std::vector<std::string> args = batch_arguments(argc, argv, program_name);
  LaunchError failure = exec_batch_program(path, args);
  report_launch_failure(program_name, failure.text);
  return 1;
}

}  // namespace launcher
