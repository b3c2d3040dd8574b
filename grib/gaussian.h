// Gaussian latitudes: the parallels of a Gaussian grid are the roots of the Legendre polynomial of degree
// 2N, shared by the GRIB1 and GRIB2 grid placements.
#pragma once

#include <cstdint>
#include <vector>

namespace grib {

// The N latitudes of the northern hemisphere in degrees, from the pole towards the equator (descending).
// The southern hemisphere mirrors them. The cost is O(N^2) and the result holds N values: callers bound N
// by what their grid can describe before asking.
std::vector<double> gaussian_latitudes(uint32_t n);

}  // namespace grib
