// Small file and shell helpers of the process-level tests: whole files in and out as bytes, and shell
// commands with their arguments quoted as single words.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra_test {

// The whole file as bytes, or nothing when it cannot be opened.
inline std::optional<std::string> slurp_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole file as bytes; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) { return slurp_if_present(path).value_or(""); }

// Writes `bytes` as the whole content of the file.
inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void spit(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  spit(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether anything (a file, a directory, a socket) is at `path`.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// `s` as one single-quoted word of a shell command.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` through the shell; its exit status, or -1 when it did not exit (killed by a signal).
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tovra_test
