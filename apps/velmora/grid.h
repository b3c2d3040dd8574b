// The tape grid: a regular latitude/longitude grid that closes around the globe in longitude, and its
// description as the globe viewer reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/shortest_float.h"

namespace velmora {

// The regular grid as published: the viewer places cell (row r, column c) at lat0 + r*dlat, lon0 + c*dlon,
// rows from south to north.
struct VizarGrid {
  uint64_t nlon = 0;
  uint64_t nlat = 0;
  double lon0 = 0.0;
  double lat0 = 0.0;
  double dlon = 0.0;
  double dlat = 0.0;
};

struct TapeGrid {
  uint64_t rows = 0;
  uint64_t cols = 0;
  VizarGrid grid;
  bool flip = false;  // the tape's rows run north to south
};

// x wrapped into [-180, 180).
double wrap_longitude(double x);

// Shortest decimal text that reads back as the same double, always positional (no exponent), without a
// trailing point for whole numbers: 1, 0.25, 0.000001.
inline std::string plain_shortest_decimal(double v) { return common::shortest_positional(v); }

// The grid from its latitudes (one per row, tape order) and longitudes (one per column).
common::Result<TapeGrid, std::string> grid_from_coordinates(const std::vector<double>& lats,
                                                            const std::vector<double>& lons);

}  // namespace velmora
