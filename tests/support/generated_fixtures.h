// Fixture files written by an outside producer (a generator script under tests/fixtures/), made once per
// build tree, and scratch files of a test program's own.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace tovra_test {

namespace fs = std::filesystem;

// The output directory of tests/fixtures/<script>, under <fixtures>/<area>/<stamp>, where <fixtures> is the
// build tree's own or one that several trees share (TOVRA_GENERATED_FIXTURES at configure time: the files
// depend on the producers only, not on how the code under test was built). The stamp joins the
// modification times of `sources` (file names under tests/fixtures/: the script and what it reads or
// builds), so an edited generator runs again. The first program to need a set writes it, under a lock the
// others wait on, so test programs started together run the producer once; the script writes into a
// private directory that is then renamed into place, so no reader ever sees half-written files. An empty
// text means the script failed (the failure is already reported).
// An exclusive lock on `path` (created if missing) for as long as it lives; released by the system if the
// process dies.
class FixtureLock {
 public:
  explicit FixtureLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FixtureLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixtureLock(const FixtureLock&) = delete;
  FixtureLock& operator=(const FixtureLock&) = delete;

 private:
  int fd_;
};

inline std::string generated_fixture_dir(const std::string& area, const std::string& script,
                                         const std::vector<std::string>& sources) {
  static std::mutex mu;
  static std::map<std::string, std::string> done;
  std::lock_guard<std::mutex> lock(mu);
  const std::string key = area + "/" + script;
  if (auto it = done.find(key); it != done.end()) return it->second;
  std::string stamp;
  for (const std::string& source : sources) {
    struct stat st {};
    ::stat((std::string(TOVRA_FIXTURE_DIR) + "/" + source).c_str(), &st);
    if (!stamp.empty()) stamp += '-';
    stamp += std::to_string(st.st_mtime);
  }
  const fs::path root = fs::path(TOVRA_GENERATED_FIXTURE_DIR) / area;
  const fs::path final_dir = root / stamp;
  if (!fs::exists(final_dir / "done")) {
    fs::create_directories(root);
    const FixtureLock lock(root / (stamp + ".lock"));
    if (fs::exists(final_dir / "done")) return done[key] = final_dir.string();
    const fs::path tmp = root / ("tmp-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    const std::string cmd =
        std::string(TOVRA_PYTHON) + " " + TOVRA_FIXTURE_DIR + "/" + script + " " + tmp.string();
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "fixture script failed: " << cmd;
      return done[key] = std::string();
    }
    std::ofstream(tmp / "done") << "ok\n";
    std::error_code ec;
    fs::rename(tmp, final_dir, ec);
    if (ec) fs::remove_all(tmp);  // another process won the race; its files are equivalent
  }
  return done[key] = final_dir.string();
}

// A scratch path for files a test writes itself, private to this process.
inline std::string scratch_path(const std::string& area, const std::string& name) {
  const fs::path dir = fs::path(TOVRA_BINARY_DIR) / area / std::to_string(::getpid());
  fs::create_directories(dir);
  return (dir / name).string();
}

// Writes `bytes` as the scratch file `name` of `area`; returns its path.
inline std::string write_scratch_file(const std::string& area, const std::string& name,
                                      const std::vector<uint8_t>& bytes) {
  const std::string path = scratch_path(area, name);
  spit(path, bytes);
  return path;
}

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tovra_test
