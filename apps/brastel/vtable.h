// The WPS Vtable: which GRIB products go into the intermediate file, under which metgrid name, units and
// description. The matching of fields against its rows is in field_match.h.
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

// True when the description keeps the field out of the file (blank once trimmed).
bool description_is_blank(const VtableField& field);

// The blank-description fields that have at least one record, in Vtable order.
std::vector<const VtableField*> held_rows(const std::vector<VtableField>& fields, const RecordMap& records);

}  // namespace brastel
