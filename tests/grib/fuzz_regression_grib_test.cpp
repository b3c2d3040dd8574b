// Inputs the fuzzers found, kept minimised under fuzz/regressions/<harness>/, each with the behaviour that
// replaced the fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "grib/gaussian.h"
#include "grib/grib1/parser.h"

namespace {

std::vector<uint8_t> regression_input(const std::string& harness, const std::string& name) {
  const std::string path = std::string(TOVRA_SOURCE_DIR) + "/fuzz/regressions/" + harness + "/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 150 bytes declaring a Gaussian grid of N = 22786 for an 8 x 4 window: its latitudes took 16 s (and
// N = 65535 minutes). Now refused before any latitude is computed.
TEST(FuzzRegressionGrib1, HugeGaussianNIsRefusedBeforeItsLatitudes) {
  const auto bytes = regression_input("grib1_fuzz", "gaussian_n22786_timeout.grib1");
  std::vector<std::string> warnings;
  auto messages = grib::parse_grib1_messages(std::span<const uint8_t>(bytes), &warnings);
  ASSERT_TRUE(messages.ok()) << messages.error().debug();
  int gaussian = 0;
  for (const grib::Grib1Message& m : messages.value()) {
    ASSERT_TRUE(m.gds.has_value());
    const auto* g = std::get_if<grib::Grib1Gaussian>(&m.gds->grid.value);
    if (g == nullptr) continue;
    ++gaussian;
    ASSERT_GT(g->n, grib::kMaxGaussianN);
    const auto start = std::chrono::steady_clock::now();
    auto points = m.coordinates();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(points.ok());
    EXPECT_EQ(points.error().message(),
              fmt::format("Unpack error: Gaussian grid has N={}; at most N={} parallels per hemisphere are supported",
                          g->n, grib::kMaxGaussianN));
    EXPECT_LT(elapsed, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(gaussian, 1);
}

}  // namespace
