// Each launcher executable carries its own marker texts (words joined by single TABs) and the build
// marker, each as one contiguous byte string, and none of another launcher's.
#include "build_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// Each inner list becomes one text that has to sit unbroken in the executable, so the order of
// words matters as much as the words. kastiro has two lists, which are looked for separately and
// may lie anywhere relative to each other. The keys double as file names in the program directory.
const std::map<std::string, std::vector<Words>> kMarkers = {
    {"talusk",
     {{"tovra.verify-visuals.request.v1", "tovra.verify-visuals.receipt.v1", "tovra.verify-visuals.inventory.v1",
       "stations", "radar", "artifacts", "native-scoring", "native-rendering", "case-scorecard-inputs-v1"}}},
    {"morvit",
     {{"tovra.obs-scorecard.manifest.v1", "tovra.obs-scorecard.receipt.v1", "native-paired-scoring",
       "case-block-bootstrap"}}},
    {"plendra",
     {{"tovra-plendra-v1", "from-netcdf", "--netcdf", "--out", "--source-id", "--lattice", "--variable", "--lat",
       "--lon", "--issue", "--causal", "--receipt", "--source-kind", "--package", "--revision"}}},
    {"kastiro",
     {{"tovra-kastiro-products-v1", "mean", "spread", "prob", "pmm", "paintball", "tovra-kastiro-fields-v1",
       "FIELD", "name", "title", "units", "default_threshold", "unit_slug", "tovra-kastiro-events-v1", "RENDERED",
       "SKIPPED", "FAILED", "tovra-kastiro-vocabulary-v1", "MEMBERS", "COVERAGE", "TIES"},
      {"tovra-ensemble-diagnostic-reduce.v1", "f32-words", "f64-two-pass", "member-order", "sha256"}}},
};

std::string joined(const Words& words) {
  std::string out;
  // The separator goes before every word but the first, so {"a", "b"} gives a, TAB, b with no
  // trailing TAB. An empty list would give an empty string, which find reports in every image.
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "\t" : "") + words[i];
  return out;
}

// Reads the whole executable as raw bytes. A fatal assertion cannot be used in a function that
// returns a value, so a missing program is recorded as a failure and an empty string is returned.
std::string image_of(const std::string& program) {
  fs::path p = fs::path(TOVRA_LAUNCHER_PROGRAM_DIR) / program;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "program not built: " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherMarkers, EachProgramCarriesItsOwnMarkersVerbatim) {
  for (const auto& [program, markers] : kMarkers) {
    std::string image = image_of(program);
    ASSERT_FALSE(image.empty()) << program;
    for (const Words& words : markers) {
      std::string text = joined(words);
      EXPECT_NE(image.find(text), std::string::npos) << program << " lacks: " << text;
    }
  }
}

// An empty image would satisfy every absence check here, but image_of has already failed the test
// in that case.
TEST(LauncherMarkers, NoProgramCarriesAnotherProgramsMarkers) {
  for (const auto& [program, unused] : kMarkers) {
    std::string image = image_of(program);
    for (const auto& [other, markers] : kMarkers) {
      if (other == program) continue;
      for (const Words& words : markers)
        EXPECT_EQ(image.find(joined(words)), std::string::npos) << program << " carries " << other << "'s marker";
    }
  }
}

// "TOVRA_BRIDGE_SOURCE_REV=" and 40 lowercase hexadecimal digits.
bool is_build_marker(const std::string& text) {
  const std::string prefix = "TOVRA_BRIDGE_SOURCE_REV=";
  // The length is settled first: 24 characters of prefix plus 40 digits make 64, so the loop below
  // covers exactly the digits.
  if (text.size() != prefix.size() + 40 || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

TEST(LauncherMarkers, EachProgramCarriesTheBuildMarker) {
  const std::string marker = TOVRA_BUILD_MARKER;
  // Checked before any image is read, since a malformed expected marker would make the comparisons
  // below meaningless.
  ASSERT_TRUE(is_build_marker(marker)) << marker;
  for (const auto& [program, unused] : kMarkers) {
    std::string image = image_of(program);
    size_t at = image.find("TOVRA_BRIDGE_SOURCE_REV=");
    ASSERT_NE(at, std::string::npos) << program;
    // Only the first occurrence is examined. substr stops at the end of the image, so a cut-off
    // marker gives a shorter window and fails the form check.
    std::string window = image.substr(at, marker.size());
    EXPECT_TRUE(is_build_marker(window)) << program << ": " << window;
    // The revision of this very build, not merely some revision.
    EXPECT_EQ(window, marker) << program;
  }
}

}  // namespace
