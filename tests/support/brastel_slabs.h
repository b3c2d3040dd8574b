// The converter's grid check and slab made in two separate steps, as the tests of the check and of the
// masking look at them: a grid proved regular together with its values as they are before masking, and the
// masking applied afterwards. The converter itself makes a field's slab in one pass (masked_slab).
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

struct ProjectedSlab {
  brastel::LatLonGrid grid;
  brastel::Slab slab;  // nx * ny values in point order, unmasked

  // Points are indexed k = j * nx + i. Returns the grid or the refusal text of the grid check.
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
