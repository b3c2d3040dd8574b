// The launchers as the job system sees them: a copy of each program in a scratch directory beside the
// stand-in dunmere, started with chosen arguments, environment and descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include "tests/support/files.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Each name is the file name in the build directory, the name of the copy in bin/ and the prefix
// expected in failure_line.
const std::vector<std::string> kPrograms = {"talusk", "morvit", "plendra", "kastiro"};

fs::path program_binary(const std::string& name) { return fs::path(TOVRA_LAUNCHER_PROGRAM_DIR) / name; }
fs::path standin_binary() { return fs::path(TOVRA_DUNMERE_STANDIN_PROGRAM); }

using tovra_test::slurp;
using tovra_test::spit;

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// What the stand-in wrote about the process it found itself in.
struct Report {
  // Separates a missing report, meaning no dunmere got as far as writing one, from a report
  // lacking some key.
  bool present = false;
  // Pairs in file order rather than a map, because "arg" and "env" repeat and the tests compare
  // their order.
  std::vector<std::pair<std::string, std::string>> lines;

  // Set decode only for the keys written in hex: exe, cwd, arg and env. The others, such as argc,
  // fd0 and sigpipe, are plain text and unhex would garble them or throw.
  std::vector<std::string> all(const std::string& key, bool decode) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : lines)
      if (k == key) out.push_back(decode ? unhex(v) : v);
    return out;
  }
  // Zero or several matches give a placeholder such as "<0 values of extra>", so a comparison
  // fails with a readable message instead of indexing an empty vector.
  std::string one(const std::string& key, bool decode = false) const {
    auto v = all(key, decode);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values of " + key + ">";
  }
  std::vector<std::string> args() const { return all("arg", true); }
  std::vector<std::string> env() const { return all("env", true); }
};

// Splits at the first space only. An empty argument is reported as "arg " and becomes the key
// "arg" with an empty value, so it still counts as an argument.
Report parse_report(const fs::path& p) {
  Report r;
  if (!fs::exists(p)) return r;
  r.present = true;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    r.lines.emplace_back(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return r;
}

// The argument vector is independent of the program path given to launch(), so argv[0] can differ
// from the file that is executed.
struct LaunchSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the exact environment the launcher gets
  std::string stdin_data;
  std::vector<int> close_fds;    // closed in the child before the launcher starts
  // Empty selects the scratch directory itself.
  fs::path cwd;
  bool extra_fd = false;         // descriptor 7 open on a file in the scratch directory
};

LaunchSpec launch_with(std::vector<std::string> argv, std::vector<std::string> env, std::string stdin_data = {}) {
  LaunchSpec s;
  s.argv = std::move(argv);
  s.env = std::move(env);
  s.stdin_data = std::move(stdin_data);
  return s;
}

// wait_status is the raw value from waitpid and has to be decoded with WIFEXITED, WIFSIGNALED and
// their companions.
struct Outcome {
  int wait_status = 0;
  std::string out, err;
  Report report;
  std::string extra_fd_content;
};

constexpr int kExtraFd = 7;

// A scratch directory: bin/ holds the launcher copies and, unless a test removes it, the stand-in dunmere.
class LauncherExec : public ::testing::Test {
 protected:
  // The programs are copied, not linked: a launcher started through a link looks beside the
  // resolved executable, which would be the build directory instead of bin/. mkdtemp replaces the
  // XXXXXX in place, hence the mutable string that root_ takes over afterwards.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(standin_binary())) << "stand-in not built: " << standin_binary();
    std::string templ = (fs::temp_directory_path() / "launcher-exec-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    for (const auto& p : kPrograms) {
      ASSERT_TRUE(fs::exists(program_binary(p))) << "program not built: " << program_binary(p);
      fs::copy_file(program_binary(p), bin_ / p);
    }
    fs::copy_file(standin_binary(), bin_ / "dunmere");
  }
  // This also runs when SetUp stops at a failed assertion. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Environment of the test plus the report path, so sanitizer settings carry over.
  std::vector<std::string> base_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DUNMERE_", 8) != 0) env.emplace_back(*e);
    env.push_back("DUNMERE_REPORT=" + report_path().string());
    return env;
  }
  fs::path report_path() const { return root_ / "report.txt"; }

  Outcome launch(const fs::path& program, const LaunchSpec& run) {
    fs::remove(report_path());
    fs::path in_path = root_ / "stdin", out_path = root_ / "stdout", err_path = root_ / "stderr";
    fs::path extra_path = root_ / "extra";
    spit(in_path, run.stdin_data);
    // Has to exist before the fork, because the child opens it without O_CREAT.
    spit(extra_path, "");
    // The pointers borrow from the strings in run, which must outlive the exec. Building the
    // arrays and path strings before the fork leaves the child with little more than system calls.
    std::vector<char*> argv, envp;
    for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string prog = program.string(), in_s = in_path.string(), out_s = out_path.string(),
                err_s = err_path.string(), extra_s = extra_path.string(),
                cwd_s = run.cwd.empty() ? root_.string() : run.cwd.string();

    pid_t pid = fork();
    if (pid == 0) {
      int in = open(in_s.c_str(), O_RDONLY);
      int out = open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 126 marks failed preparation and 127 a failed exec; no test expects either, so neither
      // passes for a result. _exit skips the exit handlers and stream buffers copied from the test
      // process.
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // Closed before descriptor 7 is set up: a test process that inherits a few open descriptors gets one
      // of these at 7, and closing it afterwards would close the extra descriptor.
      if (in > 2) close(in);
      if (out > 2) close(out);
      if (err > 2) close(err);
      if (run.extra_fd) {
        int extra = open(extra_s.c_str(), O_WRONLY);
        if (extra < 0 || dup2(extra, kExtraFd) < 0) _exit(126);
        // If open already returned 7, dup2 changed nothing and closing extra would close the very
        // descriptor the test wants.
        if (extra != kExtraFd) close(extra);
      }
      // Comes after the opens above: a new descriptor takes the lowest free number, so with 0
      // closed earlier, the extra file would land on 0.
      for (int fd : run.close_fds) close(fd);
      if (chdir(cwd_s.c_str()) != 0) _exit(126);
      // An ignored SIGPIPE is inherited across exec: dunmere must still see the default.
      signal(SIGPIPE, SIG_IGN);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    Outcome o;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      EXPECT_EQ(waitpid(pid, &o.wait_status, 0), pid);
    }
    // Read only after waitpid, when the child has ended and its output is complete.
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    o.report = parse_report(report_path());
    o.extra_fd_content = slurp(extra_path);
    return o;
  }

  fs::path root_, bin_;
};

// For "kastiro" and ENOENT this gives "kastiro: cannot launch dunmere: No such file or directory
// (os error 2)" and a newline.
std::string failure_line(const std::string& program, int errnum) {
  return program + ": cannot launch dunmere: " + std::strerror(errnum) + " (os error " + std::to_string(errnum) +
         ")\n";
}

::testing::AssertionResult exited_with(int wait_status, int code) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wait status " << wait_status << ", expected exit " << code;
}

TEST_F(LauncherExec, EachProgramPassesItsArgumentsThroughByteForByte) {
  // The first element is argv[0], here unrelated to the program started. An empty argv[0] must
  // stay empty, and empty arguments must neither vanish nor merge with their neighbours.
  const std::vector<std::vector<std::string>> vectors = {
      {"kastiro"},
      {"job-7", "two words", "", "--help", "-x", "--out=/tmp/a b", "", "--"},
      {"/abs/invoked/name", "\xff\xfe not utf-8", "tab\there", "new\nline", " lead", "trail ", "-"},
      {"", "first argument after an empty name"},
  };
  for (const auto& program : kPrograms) {
    for (const auto& argv : vectors) {
      SCOPED_TRACE(program + " argv[0]=" + argv[0]);
      LaunchSpec run = launch_with(argv, base_env());
      Outcome o = launch(bin_ / program, run);
      ASSERT_TRUE(o.report.present) << o.err;
      EXPECT_TRUE(exited_with(o.wait_status, 0));
      EXPECT_EQ(o.report.one("exe", true), (bin_ / "dunmere").string());
      EXPECT_EQ(o.report.one("argc"), std::to_string(argv.size()));
      EXPECT_EQ(o.report.args(), argv);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST_F(LauncherExec, SymlinkInvocationUsesResolvedDirectoryAndLinkName) {
  // A decoy beside the link: only the dunmere beside the real executable may run.
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(standin_binary(), elsewhere / "dunmere");
  fs::create_symlink(bin_ / "kastiro", elsewhere / "run-kastiro");
  // The relative target is resolved from bin/, giving bin/chained, then elsewhere/run-kastiro,
  // then bin/kastiro. Stopping after one link would find the decoy.
  fs::create_symlink("../elsewhere/run-kastiro", bin_ / "chained");  // link to a link, relative

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {elsewhere / "run-kastiro", "run-kastiro"},
      {elsewhere / "run-kastiro", (elsewhere / "run-kastiro").string()},
      {bin_ / "chained", "chained"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path.string() + " as " + name);
    Outcome o = launch(path, launch_with({name, "--flag"}, base_env()));
    ASSERT_TRUE(o.report.present) << o.err;
    EXPECT_EQ(o.report.one("exe", true), (bin_ / "dunmere").string());
    EXPECT_EQ(o.report.args(), (std::vector<std::string>{name, "--flag"}));
    EXPECT_TRUE(exited_with(o.wait_status, 0));
  }
}

TEST_F(LauncherExec, EnvironmentStreamsAndDescriptorsAreInherited) {
  std::vector<std::string> env = base_env();
  // One entry goes to the front and others to the back, so the comparison below notices reordering
  // as well as loss.
  env.insert(env.begin(), "TOVRA_PROBE=value with  blanks");
  env.push_back("EMPTY_VALUE=");
  env.push_back("ODD_BYTES=\x01\xff=\t");
  env.push_back("DUNMERE_COPY_STDIN=1");
  env.push_back("DUNMERE_EXTRA_FD=" + std::to_string(kExtraFd));
  fs::path work = root_ / "work dir";
  fs::create_directories(work);
  // The explicit length is needed because the literal contains a nul: 6 + 1 + 5 + 1 + 1 = 14
  // bytes. Without it the string would end after "binary".
  std::string input("binary\0stdin\xff\n", 14);

  LaunchSpec run = launch_with({"plendra", "from-netcdf"}, env, input);
  run.cwd = work;
  run.extra_fd = true;
  Outcome o = launch(bin_ / "plendra", run);
  ASSERT_TRUE(o.report.present) << o.err;
  EXPECT_TRUE(exited_with(o.wait_status, 0));
  EXPECT_EQ(o.report.env(), env);  // same entries, same order
  EXPECT_EQ(o.out, input);
  EXPECT_EQ(o.err, "dunmere stderr\n");
  EXPECT_EQ(o.report.one("cwd", true), work.string());
  EXPECT_EQ(o.report.one("extra"), "open");
  EXPECT_EQ(o.extra_fd_content, "written by dunmere");
  // launch() ignores SIGPIPE before the exec, so "default" can only appear if the disposition was
  // reset on the way to dunmere.
  EXPECT_EQ(o.report.one("sigpipe"), "default");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(o.report.one(fd), "open") << fd;
}

TEST_F(LauncherExec, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // Single gaps, a gap on either side of an open descriptor, and all three closed. Descriptors
  // outside the set must still report "open", which shows they were not replaced by /dev/null.
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    std::string label;
    for (int fd : closed) label += std::to_string(fd);
    SCOPED_TRACE("closed " + label);
    LaunchSpec run = launch_with({"morvit"}, base_env());
    run.close_fds = closed;
    Outcome o = launch(bin_ / "morvit", run);
    ASSERT_TRUE(o.report.present);
    EXPECT_TRUE(exited_with(o.wait_status, 0));
    for (int fd = 0; fd <= 2; ++fd) {
      bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      EXPECT_EQ(o.report.one("fd" + std::to_string(fd)), was_closed ? "null-rw" : "open") << "fd " << fd;
    }
    EXPECT_EQ(o.report.one("sigpipe"), "default");
  }
}

TEST_F(LauncherExec, ExitStatusOfDunmereIsTheLaunchersStatus) {
  struct Case {
    std::string setting;
    bool signalled;
    int value;
  };
  // 255 is the largest status that fits the eight bits a parent sees. Death by signal must remain
  // a signal: 15 has to show as SIGTERM, not as an exit with 128 + 15 = 143.
  const std::vector<Case> cases = {
      {"DUNMERE_STATUS=0", false, 0},     {"DUNMERE_STATUS=3", false, 3},
      {"DUNMERE_STATUS=1", false, 1},     {"DUNMERE_STATUS=255", false, 255},
      {"DUNMERE_SIGNAL=15", true, SIGTERM}, {"DUNMERE_SIGNAL=9", true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> env = base_env();
    env.push_back(c.setting);
    Outcome o = launch(bin_ / "talusk", launch_with({"talusk"}, env));
    ASSERT_TRUE(o.report.present);
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(o.wait_status)) << o.wait_status;
      EXPECT_EQ(WTERMSIG(o.wait_status), c.value);
    } else {
      EXPECT_TRUE(exited_with(o.wait_status, c.value));
    }
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(LauncherExec, UnstartableDunmereGivesOneLineAndStatusOne) {
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas capture nothing. Each is called with
    // the path of bin/dunmere after that path has been cleared.
    void (*make)(const fs::path& dunmere);
    int errnum;
  };
  // exec follows the dangling link and reports its absent target, hence ENOENT. A file without any
  // execute bit and a directory both give EACCES.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, ENOENT},
      {"dangling link", [](const fs::path& d) { fs::create_symlink("nowhere/dunmere", d); }, ENOENT},
      {"not executable",
       [](const fs::path& d) {
         fs::copy_file(standin_binary(), d);
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       EACCES},
      {"a directory", [](const fs::path& d) { fs::create_directory(d); }, EACCES},
  };
  // A dunmere on PATH, and one in the working directory, are never a fallback.
  fs::path on_path = root_ / "path-bin";
  fs::create_directories(on_path);
  fs::copy_file(standin_binary(), on_path / "dunmere");
  // The scratch root is the working directory that launch() uses by default.
  fs::copy_file(standin_binary(), root_ / "dunmere");
  std::vector<std::string> env = base_env();
  // Puts the decoy directory first: "PATH=/usr/bin" becomes "PATH=", the decoy directory, then
  // ":/usr/bin".
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + on_path.string() + ":" + e.substr(5);

  for (const auto& c : cases) {
    for (const auto& program : kPrograms) {
      SCOPED_TRACE(c.what + " for " + program);
      // Repeated for each program, since the previous round left its own obstacle here. remove_all
      // also handles the directory case and removes a link without following it.
      fs::remove_all(bin_ / "dunmere");
      c.make(bin_ / "dunmere");
      Outcome o = launch(bin_ / program, launch_with({program, "--help"}, env));
      EXPECT_TRUE(exited_with(o.wait_status, 1));
      EXPECT_EQ(o.err, failure_line(program, c.errnum));
      EXPECT_EQ(o.out, "");
      EXPECT_FALSE(o.report.present) << "some dunmere ran: " << o.report.one("exe", true);
    }
  }
}

TEST_F(LauncherExec, DunmereOnPathIsNotPreferredOverTheOneBeside) {
  fs::path on_path = root_ / "path-bin";
  fs::create_directories(on_path);
  fs::copy_file(standin_binary(), on_path / "dunmere");
  std::vector<std::string> env = base_env();
  env.push_back("PATH=" + on_path.string());
  // Leaves the decoy directory as the sole PATH value, whatever the test inherited. erase returns
  // the next element, so the iterator is not advanced again after a removal.
  for (auto it = env.begin(); it != env.end();)
    it = (it->rfind("PATH=", 0) == 0 && *it != "PATH=" + on_path.string()) ? env.erase(it) : it + 1;
  // Invoked by a bare name, as a shell would after its own PATH search.
  Outcome o = launch(bin_ / "kastiro", launch_with({"dunmere", "x"}, env));
  ASSERT_TRUE(o.report.present);
  EXPECT_EQ(o.report.one("exe", true), (bin_ / "dunmere").string());
  EXPECT_EQ(o.report.args(), (std::vector<std::string>{"dunmere", "x"}));
}

TEST_F(LauncherExec, BrokenStandardErrorStillEndsWithStatusOne) {
  // stderr is the write end of a pipe whose reader is gone: the write fails, no signal ends the launcher.
  fs::remove(bin_ / "dunmere");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the fork, so neither process holds a read end and a write to the pipe fails with
  // EPIPE.
  close(fds[0]);
  std::string prog = (bin_ / "kastiro").string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    char name[] = "kastiro";
    char* argv[] = {name, nullptr};
    execve(prog.c_str(), argv, environ);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // exited_with requires a normal exit, so a launcher killed by SIGPIPE fails here even though its
  // message could not be delivered either way.
  EXPECT_TRUE(exited_with(status, 1));
}

}  // namespace
