// Gaussian latitudes: the parallels of a Gaussian grid are the roots of the Legendre polynomial of degree
// 2N, shared by the GRIB1 and GRIB2 grid placements.
#pragma once

#include <cstdint>
#include <vector>

namespace grib::detail {

// Above the finest Gaussian grid in operational use (O8000). A header may declare up to 65535 (GRIB1) or 2^32
// (GRIB2) parallels in a few bytes, and the latitudes of N = 65535 cost minutes; grids beyond this are
// refused before their latitudes are computed.
inline constexpr uint32_t kMaxGaussianN = 8192;

// The N latitudes of the northern hemisphere in degrees, from the pole towards the equator (descending).
// The southern hemisphere mirrors them. The cost is O(N^2) and the result holds N values: callers bound N
// by what their grid can describe before asking.
std::vector<double> gaussian_latitudes(uint32_t n);

}  // namespace grib::detail
