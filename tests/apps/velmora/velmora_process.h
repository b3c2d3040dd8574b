// Runs the built velmora program as its users do: argv, standard input and environment in; standard
// output, standard error and exit status out.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace velmora_test {

inline const std::string kVelmora = TOVRA_VELMORA_PROGRAM;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

using tovra_test::slurp;
using tovra_test::spit;

// A scratch directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::path(TOVRA_BINARY_DIR) / "test-scratch" / "velmora" / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Runs `program` with `args` (args[0] is the program name it sees), `input` on standard input, the
// current environment changed by `env` (an empty optional value removes the variable), in `cwd`.
// `stdin_file`, when given, is the file standard input reads instead of `input`.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const std::filesystem::path& cwd,
                           const std::map<std::string, std::optional<std::string>>& env = {},
                           const std::string& stdin_file = {}) {
  static int counter = 0;
  const auto io = std::filesystem::path(TOVRA_BINARY_DIR) / "test-scratch" / "velmora-io";
  std::filesystem::create_directories(io);
  const std::string stem = (io / (std::to_string(::getpid()) + "-" + std::to_string(counter++))).string();
  spit(stem + ".in", input);
  const std::string in_path = stdin_file.empty() ? stem + ".in" : stdin_file;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v; else vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  Outcome o;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    ADD_FAILURE() << "cannot start " << program;
    return o;
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = slurp(stem + ".out");
  o.err = slurp(stem + ".err");
  for (const char* ext : {".in", ".out", ".err"}) std::filesystem::remove(stem + ext);
  return o;
}

inline Outcome run_velmora(const std::string& input, const std::filesystem::path& cwd,
                           const std::vector<std::string>& args = {"velmora"},
                           const std::map<std::string, std::optional<std::string>>& env = {}) {
  return run_program(kVelmora, args, input, cwd, env);
}

// The error line the program prints for `text`.
inline std::string error_line(const std::string& text) { return "velmora: " + text + "\n"; }

inline std::string os_error(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// The statics key of a file as the system's sha256sum computes it.
inline std::string sha256sum_key(const std::filesystem::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[256] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  std::string line(buf, n);
  return "sha256:" + line.substr(0, line.find(' '));
}

}  // namespace velmora_test
