// The WPS Vtable: which GRIB products go into the intermediate file, under which metgrid name, units and
// description, and the matching of GRIB1 messages and GRIB2 fields against its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/brastel/record_map.h"
#include "common/result.h"

namespace brastel {

// One data row: seven GRIB1 and metgrid columns, then four GRIB2 columns.
struct VtableRow {
  std::optional<uint16_t> grib1_param;
  std::optional<uint16_t> grib1_level_type;
  std::optional<int64_t> level1;
  std::optional<int64_t> level2;
  std::string metgrid_name;
  std::string metgrid_units;
  std::string metgrid_description;
  std::optional<uint16_t> grib2_discipline;
  std::optional<uint16_t> grib2_category;
  std::optional<uint16_t> grib2_parameter;
  std::optional<uint16_t> grib2_level_type;
};

// One per distinct metgrid name, with the texts of the first row that carries it.
struct VtableField {
  std::string name;
  std::string units;
  std::string description;
};

struct Vtable {
  std::vector<VtableRow> rows;
  std::vector<VtableField> fields;
};

common::Result<Vtable, std::string> parse_vtable(const std::string& path);
// The same, on text already read; `path` only names the file in the messages.
common::Result<Vtable, std::string> parse_vtable_text(std::string_view text, const std::string& path);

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

// True when the description keeps the field out of the file (blank once trimmed).
bool description_is_blank(const VtableField& field);

// The blank-description fields that have at least one record, in Vtable order.
std::vector<const VtableField*> held_rows(const std::vector<VtableField>& fields, const RecordMap& records);

}  // namespace brastel
