// fuzz-target-libs: tovra_grib
// A GRIB edition 2 file from arbitrary bytes: the strict parse of every message, then every field unpacked
// (whatever its data representation template: simple, complex, spatial differencing, IEEE, JPEG 2000,
// CCSDS, spectral, logarithmic, run-length, PNG refused) and its grid placed (grids of known cost left
// out, see grib_cost.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/grib_cost.h"
#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = grib::parse_grib2_fields(std::span<const uint8_t>(data, size));
  if (!fields) {
    (void)fields.error().message();
    return 0;
  }
  for (const grib::Grib2Field& f : fields.value()) {
    if (fuzz_grib::costly_field(f)) continue;
    auto values = f.unpack();
    if (!values) (void)values.error().message();
    auto points = f.grid.coordinates();
    if (!points) (void)points.error().message();
  }
  return 0;
}
