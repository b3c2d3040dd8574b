// The matching of a GRIB1 message or GRIB2 field against the Vtable rows, from the items of its product
// definition alone: which row selects it, and at which XLVL its record is filed. A field is matched as soon
// as it is parsed, before its values are unpacked; only a selected field is decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "apps/brastel/vtable.h"

namespace brastel {

// What a row made of one GRIB1 message or GRIB2 field.
struct FieldMatch {
  enum class Kind { Selected, DroppedAbovePmin, NotSelected };
  Kind kind = Kind::NotSelected;
  const VtableRow* row = nullptr;  // the selecting row when Selected
  float xlvl = 0.0f;

  static FieldMatch selected(const VtableRow& r, float level) { return {Kind::Selected, &r, level}; }
  static FieldMatch dropped_above_pmin() { return {Kind::DroppedAbovePmin, nullptr, 0.0f}; }
  static FieldMatch not_selected() { return {}; }
};

// XLVL of the surface-like levels and of mean sea level.
inline constexpr float kSurfaceXlvl = 200100.0f;
inline constexpr float kSeaLevelXlvl = 201300.0f;

// The PDS items a GRIB1 match looks at.
struct Grib1Level {
  uint8_t parameter = 0;  // octet 9
  uint8_t level_type = 0;  // octet 10
  uint16_t level = 0;  // octets 11-12 as one number
  uint8_t octet11 = 0;
  uint8_t octet12 = 0;
};

// The product items a GRIB2 match looks at.
struct Grib2Level {
  uint8_t discipline = 0;
  uint8_t category = 0;
  uint8_t parameter = 0;
  uint8_t first_surface_type = 0;
  double first_surface_value = 0.0;
  double second_surface_value = 0.0;  // 0 when there is no second surface
};

FieldMatch match_grib1_level(const std::vector<VtableRow>& rows, const Grib1Level& level, double pmin_pa);
FieldMatch match_grib2_level(const std::vector<VtableRow>& rows, const Grib2Level& level, double pmin_pa);

}  // namespace brastel
