// Shared support of the tape tests: scratch directories in the build tree, the WRF-like tape generator and
// oracle (tests/fixtures/velmora_tape.py, netCDF4-python), and running the velmora program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>
#include "tests/support/files.h"

namespace tape_test {

namespace fs = std::filesystem;

using tovra_test::quote;
using tovra_test::shell;
using tovra_test::slurp;
using tovra_test::spit;

// A fresh directory for the running test.
inline fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / info->test_suite_name() / info->name();
  std::string cleaned = dir.string();
  for (char& c : cleaned) {
    if (c == '<' || c == '>' || c == ' ') c = '_';
  }
  dir = cleaned;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::string script() { return std::string(TOVRA_FIXTURE_DIR) + "/velmora_tape.py"; }

inline void python(const std::string& args) {
  const std::string command = std::string(TOVRA_PYTHON) + " " + quote(script()) + " " + args;
  ASSERT_EQ(shell(command), 0) << command;
}

inline void make_tape(const fs::path& path, const std::string& options = "") {
  python("tape " + quote(path.string()) + " " + options);
}


// A shared library built from C source in `dir` (lib<name>.so): the small stand-ins for zlib of the tests.
inline fs::path build_fake_zlib(const fs::path& dir, const std::string& name, const std::string& source) {
  const fs::path src = dir / (name + ".c");
  const fs::path lib = dir / ("lib" + name + ".so");
  spit(src, source);
  EXPECT_EQ(shell("cc -shared -fPIC -o " + quote(lib.string()) + " " + quote(src.string())), 0);
  return lib;
}

inline std::vector<uint8_t> read_bytes(const fs::path& path) {
  const std::string s = slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Fixture-script commands gathered and run in one Python process (importing netCDF4 costs most of a
// second, so tests collect their tapes and checks).
class Batch {
 public:
  void add(const std::string& args) { lines_ += args + "\n"; }
  void tape(const fs::path& path, const std::string& options = "") { add("tape " + quote(path.string()) + " " + options); }
  void run(const fs::path& dir) {
    if (lines_.empty()) return;
    const fs::path file = dir / "batch.txt";
    {
      std::ofstream f(file, std::ios::binary);
      f << lines_;
    }
    lines_.clear();
    python("batch " + quote(file.string()));
  }

 private:
  std::string lines_;
};

// Files described in JSON: a list of {"out", "dims", "vars", "gattrs"}.
inline void make_custom(const fs::path& dir, const std::string& json_list) {
  const fs::path listing = dir / "custom.json";
  spit(listing, json_list);
  python("custom " + quote(listing.string()));
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs velmora in `dir` with the request on standard input and extra environment assignments.
inline ProgramRun run_velmora(const fs::path& dir, const std::string& request, const std::string& env = "") {
  spit(dir / "request.json", request);
  const std::string command = "cd " + quote(dir.string()) + " && env " + env + " " +
                              quote(TOVRA_VELMORA_PROGRAM) +
                              " < request.json > stdout.txt 2> stderr.txt";
  ProgramRun run;
  run.status = shell(command);
  run.out = slurp(dir / "stdout.txt");
  run.err = slurp(dir / "stderr.txt");
  return run;
}

// Every file below dir, relative, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file below `dir` (temporaries and backups included) with its bytes.
inline std::map<std::string, std::string> files_with_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : files_below(dir)) out[f] = slurp(dir / f);
  return out;
}

// `s` as a JSON string of a request: quotes and backslashes escaped (paths of tests hold no other
// character JSON escapes).
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace tape_test
