// Which globe fields exist and how each is quantised.
#pragma once

#include <array>
#include <string_view>

namespace velmora {

struct FieldSpec {
  std::string_view name;       // layout key and member of the frame response's `fields`
  std::string_view enc;        // "rowdiff", "sqrt8" or "raw"
  std::string_view units;
  std::string_view long_name;  // written as the layout entry's "name"
  double scale = 0.0;          // quantisation step of rowdiff
  double add = 0.0;            // offset removed before quantising in rowdiff
  double max = 0.0;            // upper bound of sqrt8
};

// Frame fields in body order; the last two only when the tape has the 250 hPa wind.
inline constexpr std::array<FieldSpec, 8> kFrameFields = {{
    {"u10", "rowdiff", "m/s", "10 m wind, eastward", 0.2, 0.0, 0.0},
    {"v10", "rowdiff", "m/s", "10 m wind, northward", 0.2, 0.0, 0.0},
    {"t2", "rowdiff", "degC", "2 m temperature", 0.05, 0.0, 0.0},
    {"mslp", "rowdiff", "hPa", "Sea-level pressure", 0.1, 1000.0, 0.0},
    {"precip", "rowdiff", "mm/h", "Precipitation rate", 0.02, 0.0, 0.0},
    {"cloud", "sqrt8", "kg/m2", "Cloud condensate path (liquid, ice and snow)", 0.0, 0.0, 2.0},
    {"u250", "rowdiff", "m/s", "250 hPa wind, eastward", 0.2, 0.0, 0.0},
    {"v250", "rowdiff", "m/s", "250 hPa wind, northward", 0.2, 0.0, 0.0},
}};
inline constexpr size_t kFrameFieldsWithout250 = 6;

inline constexpr std::array<FieldSpec, 2> kStaticFields = {{
    {"hgt", "rowdiff", "m", "Terrain height", 1.0, 0.0, 0.0},
    {"land", "raw", "", "Land (1) or water (0)", 0.0, 0.0, 0.0},
}};

}  // namespace velmora
