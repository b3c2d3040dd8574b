// fuzz-target-libs: brastel_lib
// A WPS Vtable from arbitrary text, then every row matched against a few GRIB1 and GRIB2 levels.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/brastel/field_match.h"
#include "apps/brastel/vtable.h"

// Builds one GRIB1 and one GRIB2 level from each parsed row's own numbers, with fixed fallbacks
// for unset ones, so the matchers get keys close to what the table holds. Each level is tried
// against the whole row list, not just its own row. The match results are discarded, so the run
// checks only that parsing and matching finish cleanly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = brastel::parse_vtable_text(text, "fuzz.vtable");
  if (!table) return 0;
  const brastel::Vtable& vt = table.value();
  for (const auto& row : vt.rows) {
    brastel::Grib1Level g1;
    g1.parameter = static_cast<uint8_t>(row.grib1_param.value_or(11));
    g1.level_type = static_cast<uint8_t>(row.grib1_level_type.value_or(100));
    g1.level = static_cast<uint16_t>(row.level1.value_or(500));
    // Split from the already narrowed level, so both forms agree: 500 is 0x01F4, giving octets 1
    // and 244.
    g1.octet11 = static_cast<uint8_t>(g1.level >> 8);
    g1.octet12 = static_cast<uint8_t>(g1.level & 0xff);
    (void)brastel::match_grib1_level(vt.rows, g1, 1000.0);
    brastel::Grib2Level g2;
    g2.discipline = static_cast<uint8_t>(row.grib2_discipline.value_or(0));
    g2.category = static_cast<uint8_t>(row.grib2_category.value_or(0));
    g2.parameter = static_cast<uint8_t>(row.grib2_parameter.value_or(0));
    g2.first_surface_type = static_cast<uint8_t>(row.grib2_level_type.value_or(100));
    // Shares level1 with the GRIB1 level above, but without the cut to 16 bits and with its own
    // fallback.
    g2.first_surface_value = static_cast<double>(row.level1.value_or(50000));
    g2.second_surface_value = static_cast<double>(row.level2.value_or(0));
    (void)brastel::match_grib2_level(vt.rows, g2, 0.0);
  }
  for (const auto& f : vt.fields) (void)brastel::description_is_blank(f);
  return 0;
}
