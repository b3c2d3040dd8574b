// Compact JSON text as velmora prints it: responses, globe descriptions and sidecars.
#pragma once

#include <string>
#include <string_view>

#include "apps/velmora/json_value.h"

namespace velmora {

// Shortest decimal text that reads back to the same double, in plain notation for decimal exponents
// -5..15 (integral values get ".0") and exponent form with an explicit sign otherwise (1e-7, 1.5e+16).
// A value that is not finite has no JSON number form and comes out as "null".
std::string format_json_f64(double value);

// Appends `text` as a JSON string literal: quotation mark and backslash escaped, the five short control
// escapes, \u00xx for the other control characters, everything else (U+007F and non-ASCII) as its bytes.
void write_json_string(std::string& out, std::string_view text);

// Appends the compact text of a value; object members in their stored order.
void write_json(std::string& out, const JsonValue& value);
// Appends the compact text of a response object; members in the byte order of their names.
void write_json(std::string& out, const JsonObject& object);

std::string to_json(const JsonValue& value);
std::string to_json(const JsonObject& object);

}  // namespace velmora
