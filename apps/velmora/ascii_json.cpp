#include "apps/velmora/ascii_json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "apps/velmora/json_writer.h"

namespace velmora {

namespace {

void append_unit(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

}  // namespace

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
    size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) len = s.size() - i;
    uint32_t cp = b0 & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      append_unit(out, 0xD800 + (v >> 10));
      append_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_unit(out, cp);
    }
    i += len;
  }
  return out;
}

std::string ascii_json(const JsonValue& value) { return ascii_escape_json_text(to_json(value)); }

JsonValue json_number_or_null(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); }

std::string ascii_grid_json(const VizarGrid& grid) {
  JsonValue o;
  o.add("nlon", grid.nlon);
  o.add("nlat", grid.nlat);
  o.add("lon0", json_number_or_null(grid.lon0));
  o.add("lat0", json_number_or_null(grid.lat0));
  o.add("dlon", json_number_or_null(grid.dlon));
  o.add("dlat", json_number_or_null(grid.dlat));
  return ascii_json(o);
}

}  // namespace velmora
