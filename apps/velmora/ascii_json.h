// JSON text in ASCII only: valid JSON and valid JavaScript whatever encoding the page is served in.
#pragma once

#include <string>
#include <string_view>

#include "apps/velmora/grid.h"
#include "apps/velmora/json_value.h"

namespace velmora {

// Every character at or above U+0080 of compact JSON text becomes its UTF-16 escapes (\u00e9, surrogate
// pairs above U+FFFF). A byte that is not part of a UTF-8 character becomes \ufffd.
std::string ascii_escape_json_text(std::string_view json);

std::string ascii_json(const JsonValue& value);

// Appends the grid's members nlon, nlat, lon0, lat0, dlon, dlat to an object; non-finite coordinates as null.
void add_grid_members(JsonValue& o, const VizarGrid& grid);

// {"nlon":..,"nlat":..,"lon0":..,"lat0":..,"dlon":..,"dlat":..}.
std::string ascii_grid_json(const VizarGrid& grid);

// A double as a JSON member value: non-finite values have no number form and become null.
JsonValue json_number_or_null(double v);

}  // namespace velmora
