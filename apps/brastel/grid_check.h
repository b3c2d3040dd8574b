// The regular latitude/longitude check of a field's grid, made when the field is placed: proves that the
// per-point coordinates form a cylindrical-equidistant grid and describes it by its first point and two
// increments. The masking of a field's values, made when it is decoded, is in slab_masking.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/brastel/record_map.h"
#include "common/result.h"

namespace brastel {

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

}  // namespace brastel
