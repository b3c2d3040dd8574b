// Matching of decoded GRIB1 messages and GRIB2 fields against the Vtable rows.
#pragma once

#include <vector>

#include "apps/brastel/vtable.h"
#include "grib/grib1/parser.h"
#include "grib/grib2/field.h"

namespace brastel {

FieldMatch match_grib1_field(const std::vector<VtableRow>& rows, const grib::Grib1ProductDefinition& pds, double pmin_pa);
FieldMatch match_grib2_field(const std::vector<VtableRow>& rows, const grib::Grib2FieldHeader& field, double pmin_pa);

}  // namespace brastel
