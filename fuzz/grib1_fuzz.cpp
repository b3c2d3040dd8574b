// fuzz-target-libs: tovra_grib
// A GRIB edition 1 file from arbitrary bytes: the message scan with its warnings, then every message
// unpacked and placed on the globe (grids of known cost left out, see grib_cost.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/grib_cost.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"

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
      (void)grib::grib1_bounded_point_count(m.gds->grid);
      if (fuzz_grib::costly_values(m.gds->grid)) continue;
    }
    auto values = m.unpack();
    if (!values) (void)values.error().message();
    if (m.gds && fuzz_grib::costly_grid(m.gds->grid)) continue;
    auto points = m.coordinates();
    if (!points) (void)points.error().message();
  }
  return 0;
}
