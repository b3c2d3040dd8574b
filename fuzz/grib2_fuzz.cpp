// fuzz-target-libs: tovra_grib
// A GRIB edition 2 file from arbitrary bytes: the strict parse of every message, then every field unpacked
// (whatever its data representation template: simple, complex, spatial differencing, IEEE, JPEG 2000,
// CCSDS, spectral, logarithmic, run-length, PNG refused) and its grid placed.
//
// A constant field may declare up to 100 M points in a few hundred bytes, and the decoder then honestly
// builds that many values and points: gigabytes and seconds by design, not a fault. Grids between
// kFuzzMaxPoints and the decoder's bound are left out; larger ones must still be refused before any
// allocation. Gaussian grids cost O(N^2) for their latitudes, so those above kFuzzMaxGaussianN (the decoder
// allows 8192, a few seconds here) are not placed either.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"

namespace {

constexpr uint64_t kFuzzMaxPoints = 1u << 18;
constexpr uint32_t kFuzzMaxGaussianN = 2048;

// The largest point count any step may derive for the grid: the declared one, the product of the
// dimensions and the sum of a reduced grid's row lengths.
uint64_t largest_point_count(const grib::Grib2GridDefinition& g) {
  uint64_t n = std::max<uint64_t>(g.number_of_points, uint64_t{g.ni} * g.nj);
  if (g.pl) n = std::max(n, std::accumulate(g.pl->begin(), g.pl->end(), uint64_t{0}));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = grib::parse_grib2_fields(std::span<const uint8_t>(data, size));
  if (!fields) {
    (void)fields.error().message();
    return 0;
  }
  for (const grib::Grib2Field& f : fields.value()) {
    const uint64_t n = largest_point_count(f.grid);
    if (n > kFuzzMaxPoints && n <= grib::grib2::kMaxGridPoints) continue;
    auto values = f.unpack();
    if (!values) (void)values.error().message();
    if (f.grid.n > kFuzzMaxGaussianN) continue;
    auto points = f.grid.coordinates();
    if (!points) (void)points.error().message();
  }
  return 0;
}
