#include "apps/brastel/field_match.h"

namespace brastel {

FieldMatch match_grib1_field(const std::vector<VtableRow>& rows, const grib::Grib1ProductDefinition& pds, double pmin_pa) {
  Grib1Level level;
  level.parameter = pds.parameter;
  level.level_type = pds.level_type;
  level.level = pds.level;
  level.octet11 = pds.level_octets[0];
  level.octet12 = pds.level_octets[1];
  return match_grib1_level(rows, level, pmin_pa);
}

FieldMatch match_grib2_field(const std::vector<VtableRow>& rows, const grib::Grib2FieldHeader& field, double pmin_pa) {
  Grib2Level level;
  level.discipline = field.discipline;
  level.category = field.product.parameter_category;
  level.parameter = field.product.parameter_number;
  level.first_surface_type = field.product.first_surface_type;
  level.first_surface_value = field.product.first_surface_value;
  level.second_surface_value = field.product.second_surface_value;
  return match_grib2_level(rows, level, pmin_pa);
}

}  // namespace brastel
