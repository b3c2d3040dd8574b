// The regular latitude/longitude check of a decoded field: proves that the per-point coordinates form a
// cylindrical-equidistant grid and describes it by its first point and two increments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apps/brastel/record_map.h"
#include "common/result.h"

namespace brastel {

struct ProjectedSlab {
  LatLonGrid grid;
  Slab slab;  // nx * ny values in point order

  // Points are indexed k = j * nx + i. Returns the grid or the refusal text.
  static common::Result<ProjectedSlab, std::string> from_points(uint64_t nx, uint64_t ny,
                                                                const std::vector<double>& lats,
                                                                const std::vector<double>& lons,
                                                                const std::vector<double>& values,
                                                                float earth_radius_km);
};

// The grid check alone: the refusal text, or the grid the coordinates describe; `value_count` is the number
// of values the field carries.
common::Result<LatLonGrid, std::string> check_points(uint64_t nx, uint64_t ny, const std::vector<double>& lats,
                                                     const std::vector<double>& lons, uint64_t value_count,
                                                     float earth_radius_km);
// The same check, with the same texts, for a grid whose point (j, i) lies at (row_lats[j], col_lons[i]):
// one pass over the rows and one over the columns.
common::Result<LatLonGrid, std::string> check_axes(const std::vector<double>& row_lats,
                                                   const std::vector<double>& col_lons, uint64_t value_count,
                                                   float earth_radius_km);

// The slab of a field in one pass: each value to the nearest 32-bit float, then NaN and infinite ones
// replaced by the WPS fill value; `masked` receives how many were.
Slab masked_slab(std::span<const double> values, uint64_t& masked);
// The same for values[0, n) into out[0, n); returns how many were masked.
uint64_t masked_to_f32(const double* values, size_t n, float* out);

// Each value to the nearest 32-bit float; NaN stays NaN, magnitudes beyond the range become infinities.
Slab slab_to_f32(const std::vector<double>& values);

// Replaces every NaN or infinite value by the WPS fill value; returns how many were replaced.
uint64_t mask_slab(Slab& slab);

}  // namespace brastel
