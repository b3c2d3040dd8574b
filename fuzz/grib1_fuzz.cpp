// fuzz-target-libs: tovra_grib
// A GRIB edition 1 file from arbitrary bytes: the message scan with its warnings, then every message
// unpacked and placed on the globe (grids of known cost left out, see grib_cost.h). Where a grid is placed
// by its axes as well (regular lat/lon and Gaussian grids scanned row by row, as the converter places them),
// both placements must agree: the same failure, or the same points bit for bit.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/grib_cost.h"
#include "grib/grib1/grid.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"

namespace {

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void check_axes_against_points(const grib::Grib1Grid& grid,
                               const common::Result<std::vector<grib::Grib1Point>, grib::GribError>& points) {
  auto axes = grib::grib1_axes(grid);
  if (!axes) {
    if (points || axes.error().message() != points.error().message()) std::abort();
    return;
  }
  if (!*axes) return;
  if (!points) std::abort();
  const auto& a = **axes;
  if (uint64_t{a.lats.size()} * a.lons.size() != points->size()) std::abort();
  size_t k = 0;
  for (double lat : a.lats) {
    for (double lon : a.lons) {
      const grib::Grib1Point& p = (*points)[k++];
      if (!same(p.lat, lat) || !same(p.lon, lon)) std::abort();
    }
  }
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
      (void)grib::detail::grib1_bounded_point_count(m.gds->grid);
      if (fuzz_grib::costly_values(m.gds->grid)) continue;
    }
    auto values = m.unpack();
    if (!values) (void)values.error().message();
    if (m.gds && fuzz_grib::costly_grid(m.gds->grid)) continue;
    auto points = m.coordinates();
    if (!points) (void)points.error().message();
    // The converter places a grid only once its values have unpacked, which bounds the point count first.
    if (m.gds && values) check_axes_against_points(m.gds->grid, points);
  }
  return 0;
}
