// The earth radii this tool writes as EARTH_RADIUS, each given once, by its bits: the 32-bit floats WPS
// writes, which the nearest float to a decimal text need not be.
#pragma once

#include <bit>
#include <cstdint>

namespace brastel {

// 6371.229 km: the GRIB1 radius of the NCEP and DWD map sources.
inline constexpr float kRadiusNcepKm = std::bit_cast<float>(uint32_t{0x45C719D5});
// 6367.47 km: the GRIB1 radius of the ECMWF map source, and GRIB2 shape of the earth 0.
inline constexpr float kRadiusEcmwfKm = std::bit_cast<float>(uint32_t{0x45C6FBC3});
// 6371.2295 km, GRIB2 shape of the earth 6: one unit in the last place above kRadiusNcepKm, as WPS writes it.
inline constexpr float kRadiusShape6Km = std::bit_cast<float>(uint32_t{0x45C719D6});
// 6371.2 km, GRIB2 shape of the earth 8.
inline constexpr float kRadiusShape8Km = std::bit_cast<float>(uint32_t{0x45C7199A});

}  // namespace brastel
