#include "apps/velmora/ascii_json.h"

#include <cmath>
#include <cstdint>

#include "apps/velmora/json_writer.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace velmora {

std::string ascii_escape_json_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = common::utf8_decode(s, i, &cp);
    if (len == 0) {
      // Not UTF-8: the byte stands for a replacement character, so the text stays ASCII and valid JSON.
      cp = 0xFFFD;
      // Stepping over just one byte keeps the loop moving and lets the next byte be tried as the
      // start of a character.
      len = 1;
    }
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      common::append_json_unit_escape(out, 0xD800 + (v >> 10));
      common::append_json_unit_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      common::append_json_unit_escape(out, cp);
    }
    i += len;
  }
  return out;
}

// Escaping must come last: escapes put into a string before serialization would have their
// backslashes escaped again.
std::string ascii_json(const JsonValue& value) { return ascii_escape_json_text(to_json(value)); }

JsonValue json_number_or_null(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); }

void add_grid_members(JsonValue& o, const VizarGrid& grid) {
  o.add("nlon", grid.nlon);
  o.add("nlat", grid.nlat);
  o.add("lon0", json_number_or_null(grid.lon0));
  o.add("lat0", json_number_or_null(grid.lat0));
  o.add("dlon", json_number_or_null(grid.dlon));
  o.add("dlat", json_number_or_null(grid.dlat));
}

std::string ascii_grid_json(const VizarGrid& grid) {
  JsonValue o;
  add_grid_members(o, grid);
  return ascii_json(o);
}

}  // namespace velmora
