// The centres and product families this tool knows. A map source fixes the MAP_SOURCE text of every record,
// the earth radius of GRIB1 records and which correction rules run; there is deliberately no default.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/brastel/earth_radius.h"
#include "common/result.h"

namespace brastel {

struct MapSource {
  std::string_view label;  // the --map-source value that selects it
  std::string_view header_text;  // MAP_SOURCE, 32 bytes in every record
  float grib1_earth_radius_km;
  bool rh_over_ice;  // rule rh_over_ice_to_liquid
  bool masked_surface_fields;  // rule masked_surface_fields
  bool swe_doubling;  // rule snow_water_equivalent_doubling
  bool landsea_fraction;  // rule landsea_fraction_to_flag
  bool pressure_twins;  // rule nearest_neighbour_pressure_twins
  bool snow_density;  // the density choice of rule snowh_from_snow
};

inline constexpr std::array<MapSource, 5> KNOWN_MAP_SOURCES = {{
    {"ncep-gfs", "NCEP GFS Analysis", kRadiusNcepKm, true, true, true, false, true, false},
    {"ncep-gefs", "NCEP GEFS", kRadiusNcepKm, true, true, true, false, false, false},
    {"ncep-cdas-cfsv2", "NCEP CDAS CFSV2", kRadiusNcepKm, true, false, false, false, false, false},
    {"ecmwf", "ECMWF", kRadiusEcmwfKm, true, false, false, true, false, true},
    {"dwd", "DWD Offenbach", kRadiusNcepKm, false, false, false, true, false, false},
}};

// The label list of the messages: label (writes "header"), ... in table order.
std::string known_labels_text();

// The long refusal for a missing or unknown --map-source; `first_line` says which.
std::string map_source_message(std::string_view first_line);

// The entry whose label equals the value, trimmed of white space and compared without ASCII case.
common::Result<const MapSource*, std::string> find_map_source(std::string_view value);

}  // namespace brastel
