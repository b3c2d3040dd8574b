// The inputs of a fuzz harness that the tests run again: its seeds (fuzz/corpus/<harness>/), the findings
// kept as regressions (fuzz/regressions/<harness>/) and a sample of the corpus it grew
// (tests/fixtures/fuzz_sample/<harness>/), in name order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tovra_test {

struct FuzzInput {
  std::filesystem::path path;
  bool seed = false;  // from fuzz/corpus/<harness>/
};

inline std::vector<FuzzInput> fuzz_inputs(const std::string& harness) {
  namespace fs = std::filesystem;
  const fs::path root(TOVRA_SOURCE_DIR);
  const fs::path seeds = root / "fuzz/corpus" / harness;
  std::vector<FuzzInput> out;
  for (const fs::path& dir : {seeds, root / "fuzz/regressions" / harness, root / "tests/fixtures/fuzz_sample" / harness}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back({e.path(), dir == seeds});
    }
  }
  std::sort(out.begin(), out.end(), [](const FuzzInput& a, const FuzzInput& b) { return a.path < b.path; });
  return out;
}

}  // namespace tovra_test
