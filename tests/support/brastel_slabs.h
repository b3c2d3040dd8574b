// Slabs as the tests of the grid check and the masking build them step by step: the conversion to 32-bit
// floats and the masking apart (the decoder makes both in one pass, brastel::masked_slab), and a grid
// checked together with the values it carries.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/brastel/grid_check.h"
#include "apps/brastel/record_map.h"
#include "common/result.h"

namespace tovra_test {

// Each value to the nearest 32-bit float; NaN stays NaN, magnitudes beyond the range become infinities.
inline brastel::Slab slab_to_f32(const std::vector<double>& values) {
  return brastel::Slab(values.begin(), values.end());
}

// Replaces every NaN or infinite value by the WPS fill value; returns how many were replaced.
inline uint64_t mask_slab(brastel::Slab& slab) {
  uint64_t masked = 0;
  for (float& v : slab) {
    if (!std::isfinite(v)) {
      v = brastel::kMaskedValue;
      ++masked;
    }
  }
  return masked;
}

// A field's grid, checked as brastel::check_points checks it (points indexed k = j * nx + i), with its
// values as 32-bit floats.
struct ProjectedSlab {
  brastel::LatLonGrid grid;
  brastel::Slab slab;  // nx * ny values in point order

  static common::Result<ProjectedSlab, std::string> from_points(uint64_t nx, uint64_t ny,
                                                                const std::vector<double>& lats,
                                                                const std::vector<double>& lons,
                                                                const std::vector<double>& values,
                                                                float earth_radius_km) {
    ProjectedSlab out;
    ASSIGN_OR_RETURN(out.grid, brastel::check_points(nx, ny, lats, lons, values.size(), earth_radius_km));
    out.slab = slab_to_f32(values);
    return out;
  }
};

}  // namespace tovra_test
