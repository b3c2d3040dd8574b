// fuzz-target-libs: tovra_grib
// A GRIB edition 1 file from arbitrary bytes: the message scan with its warnings, then every message
// unpacked and placed on the globe.
//
// A constant field (0 bits per value) may declare up to kGrib1MaxPoints points in a hundred bytes, and the
// decoder then honestly builds 100 M values and points: gigabytes and seconds by design, not a fault. Grids
// between kFuzzMaxPoints and that bound are left to the bound check; grids above the bound still go through
// unpack and coordinates, which must refuse them before allocating.
//
// The Gaussian latitudes cost O(N^2) whatever the window: N = 22786 takes 16 s here, N = 65535 minutes, from
// a 150-byte file (fuzz/findings-pending/grib1_fuzz/). Until the decoder bounds N, Gaussian grids above
// kFuzzMaxGaussianN are not placed, so the fuzzer keeps looking for other faults.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"

namespace {
constexpr uint64_t kFuzzMaxPoints = 1u << 18;
constexpr uint16_t kFuzzMaxGaussianN = 2048;

bool costly_gaussian(const grib::Grib1Grid& grid) {
  const auto* g = std::get_if<grib::Grib1Gaussian>(&grid.value);
  return g != nullptr && g->n > kFuzzMaxGaussianN;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> warnings;
  auto messages = grib::parse_grib1_messages(std::span<const uint8_t>(data, size), &warnings);
  if (!messages) {
    (void)messages.error().message();
    return 0;
  }
  for (const grib::Grib1Message& m : messages.value()) {
    if (m.gds) {
      (void)m.gds->grid.debug();
      const uint64_t n = m.gds->grid.point_count();
      if (n > kFuzzMaxPoints && n <= grib::kGrib1MaxPoints) {
        (void)grib::grib1_bounded_point_count(m.gds->grid);
        continue;
      }
    }
    auto values = m.unpack();
    if (!values) (void)values.error().message();
    if (m.gds && costly_gaussian(m.gds->grid)) continue;
    auto points = m.coordinates();
    if (!points) (void)points.error().message();
  }
  return 0;
}
