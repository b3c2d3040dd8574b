/*
 * Resolves a --map-source value against one constant table, and builds the refusal from that same
 * table, so the labels listed in an error are the labels the lookup accepts.
 */
#include "apps/brastel/map_source.h"

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/ascii.h"
#include "grib/float_format.h"

namespace brastel {

std::string known_labels_text() {
  std::string out;
  for (const auto& source : KNOWN_MAP_SOURCES) {
    // Empty only before the first entry, so the text starts: ncep-gfs (writes "NCEP GFS
    // Analysis"), ncep-gefs (writes "NCEP GEFS").
    if (!out.empty()) out += ", ";
    out += fmt::format("{} (writes \"{}\")", source.label, source.header_text);
  }
  return out;
}

std::string map_source_message(std::string_view first_line) {
  return fmt::format(
      "{}\nknown --map-source labels: {}\nThe label is not decoration: it selects the RH over-ice conversion, "
      "the masked-surface-field repair, the snow water equivalent and snow depth rules, the land-sea flag "
      "conversion and the GRIB1 earth radius.  Guessing it wrong produces a structurally perfect file with "
      "wrong numbers and an exit status of zero, so this tool has no default and no fallback.  A centre not on "
      "this list needs its rules read out of WPS's rrpr.F and added to KNOWN_MAP_SOURCES.",
      first_line, known_labels_text());
}

common::Result<const MapSource*, std::string> find_map_source(std::string_view value) {
  const std::string_view wanted = trim_white_space(value);
  for (const auto& source : KNOWN_MAP_SOURCES) {
    // Points into the constant table, which lasts as long as the program, so the caller never
    // frees it.
    if (common::equal_ignoring_ascii_case(wanted, source.label)) return &source;
  }
  // Quotes the value as given, not the trimmed copy that was compared.
  return common::err(
      map_source_message(fmt::format("unknown --map-source {}.", grib::debug_quoted(value))));
}

}  // namespace brastel
