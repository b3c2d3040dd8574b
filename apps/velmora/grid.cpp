/*
 * Checks a tape's latitudes and longitudes and reduces them to the regular grid the viewer places
 * cells by. The median longitude step only decides whether the columns close the circle; the
 * published spacing comes from the counts and the end latitudes.
 */
#include "apps/velmora/grid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

double wrap_longitude(double x) {
  // fmod keeps the sign of its dividend, so a negative remainder is lifted by one turn: -190 gives
  // -10, then 350, and returns 170.
  double r = std::fmod(x + 180.0, 360.0);
  if (r < 0.0) r += 360.0;
  return r - 180.0;
}

namespace {

// Ascending IEEE total order: -0.0 sorts before +0.0 and NaNs go to the ends by sign.
bool total_order_less(double a, double b) {
  int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  // For a negative value the mask is the low 63 bits, so larger magnitudes sort lower; otherwise
  // it is zero.
  ia ^= static_cast<int64_t>(static_cast<uint64_t>(ia >> 63) >> 1);
  ib ^= static_cast<int64_t>(static_cast<uint64_t>(ib >> 63) >> 1);
  return ia < ib;
}

}  // namespace

common::Result<TapeGrid, std::string> grid_from_coordinates(const std::vector<double>& lats,
                                                            const std::vector<double>& lons) {
  const size_t nlat = lats.size();
  const size_t nlon = lons.size();
  const auto finite = [](double v) { return std::isfinite(v); };
  if (nlat < 2 || nlon < 2 || !std::all_of(lats.begin(), lats.end(), finite) ||
      !std::all_of(lons.begin(), lons.end(), finite)) {
    return common::err(std::string("tape grid needs finite coordinates and at least two rows and columns"));
  }

  std::vector<double> steps;
  steps.reserve(nlon - 1);
  // Wrapping keeps a date line crossing an ordinary step: 179.5 to -179.5 differs by -359 and
  // counts as 1.
  for (size_t k = 0; k + 1 < nlon; ++k) steps.push_back(wrap_longitude(lons[k + 1] - lons[k]));
  std::sort(steps.begin(), steps.end(), total_order_less);
  const size_t m = steps.size();
  const double median = (m % 2 == 1) ? steps[m / 2] : (steps[m / 2 - 1] + steps[m / 2]) * 0.5;
  // A grid that closes the circle has nlon steps of the median; half a step of slack allows for rounding.
  const double miss = median * static_cast<double>(nlon) - 360.0;
  // With 1 degree steps, 360 columns miss by 0 and pass; 359 or 361 miss by 1 and are refused.
  if (std::fabs(miss) > std::fabs(median) * 0.51) {
    return common::err(fmt::format("the tape grid is not periodic in longitude ({} x {} degrees)", nlon,
                                   plain_shortest_decimal(median)));
  }

  const double first = lats.front();
  const double last = lats.back();
  TapeGrid out;
  out.rows = nlat;
  out.cols = nlon;
  out.flip = first > last;
  out.grid.nlon = nlon;
  out.grid.nlat = nlat;
  out.grid.lon0 = std::nearbyint(wrap_longitude(lons[0]) * 1e6) / 1e6;
  // The southern end whichever way the rows run, since the viewer counts rows northward; flip
  // records the tape's direction.
  out.grid.lat0 = std::nearbyint(std::min(last, first) * 1e6) / 1e6;
  out.grid.dlon = std::nearbyint((360.0 / static_cast<double>(nlon)) * 1e9) / 1e9;
  out.grid.dlat = std::nearbyint((std::fabs(last - first) / static_cast<double>(nlat - 1)) * 1e9) / 1e9;
  return out;
}

}  // namespace velmora
