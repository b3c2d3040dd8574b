/*
 * Turns the results of a run into one JSON object and writes it to standard output. The text is
 * put together by hand in a fixed order: scalar members first, then the three lists, each built as
 * finished entry strings before it is laid out. Building and printing are separate steps, so the
 * whole text exists in memory before its first byte is written. Nothing here changes the inputs; a
 * failed write comes back to the caller as a line of text.
 */
#include "apps/brastel/report.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/os_error.h"
#include "grib/float_format.h"

namespace brastel {
namespace {

constexpr const char* kHeldReason =
    "the Vtable row has a blank Description column, so ungrib consumes it and does not publish it";

// Free text must pass through here to become a JSON string; numbers, booleans and the fixed keys
// are inserted bare.
std::string quoted(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// Entries one per line, a comma after every entry but the last.
void append_list(std::string& out, std::string_view key, const std::vector<std::string>& entries, bool last) {
  // Each entry is the inside of an object, without its braces. An empty list still gives valid
  // JSON, an opening and a closing bracket on lines of their own.
  out += fmt::format("  \"{}\": [\n", key);
  for (size_t k = 0; k < entries.size(); ++k) {
    out += "    {";
    out += entries[k];
    out += k + 1 < entries.size() ? "},\n" : "}\n";
  }
  // JSON allows no comma after the final member, so `last` must be true for exactly the list that
  // ends the object.
  out += last ? "  ]\n" : "  ],\n";
}

}  // namespace

std::string report_text(const ReportInputs& in) {
  // `map_source` must not be null here: a default Options holds null, and parse_options fills it
  // in before it returns one.
  const MapSource& source = *in.options.map_source;
  std::string out = "{\n";
  out += fmt::format("  \"schema\": \"{}\",\n", kReportSchema);
  out += fmt::format("  \"out\": {},\n", quoted(display_path(in.options.out)));
  out += "  \"format_version\": 5,\n";
  out += fmt::format("  \"hdate\": {},\n", quoted(in.options.date));
  out += "  \"map_source\": {\n";
  out += fmt::format("    \"label\": {},\n", quoted(source.label));
  out += fmt::format("    \"header_text\": {},\n", quoted(source.header_text));
  out += fmt::format("    \"grib1_earth_radius_km\": {}\n", grib::format_message_float(source.grib1_earth_radius_km));
  out += "  },\n";
  out += fmt::format("  \"vtable\": {},\n", quoted(display_path(in.options.vtable)));
  out += fmt::format("  \"vtable_rows\": {},\n", in.vtable.rows.size());
  out += fmt::format("  \"vtable_field_names\": {},\n", in.vtable.fields.size());
  out += fmt::format("  \"grib_messages_read\": {},\n", in.state.grib_messages_read);
  out += fmt::format("  \"grib_messages_skipped\": {},\n", in.state.grib_messages_skipped);
  out += fmt::format("  \"grib_messages_matched\": {},\n", in.state.grib_messages_matched);
  out += fmt::format("  \"records_written\": {},\n", in.write_list.entries.size());
  out += fmt::format("  \"records_held_blank_description\": {},\n", in.write_list.records_held_blank_description);
  out += fmt::format("  \"pmin_pa\": {},\n", grib::format_message_float(in.options.pmin_pa));
  out += fmt::format("  \"isobaric_levels_dropped_above_pmin\": {},\n", in.state.isobaric_levels_dropped_above_pmin);
  out += fmt::format("  \"bitmap_masked_points\": {},\n", in.state.bitmap_masked_points);
  // Written as a literal, so it has to change together with kMaskedValue in record_map.h.
  out += "  \"masked_point_value\": -1e30,\n";

  std::vector<std::string> rules;
  for (const auto& o : in.outcomes) {
    rules.push_back(fmt::format("\"rule\": {}, \"applied\": {}, \"basis\": {}, \"points\": {}, \"detail\": {}",
                                quoted(o.rule), o.applied ? "true" : "false", quoted(o.basis), o.points,
                                quoted(o.detail)));
  }
  append_list(out, "rules", rules, false);

  // A name's count starts at zero on first sight: entries TT, RH, TT give RH 1, then TT 2. The
  // counts add up to records_written.
  std::map<std::string, uint64_t> levels_by_name;  // byte order of the names
  for (const auto& entry : in.write_list.entries) ++levels_by_name[entry.field->name];
  std::vector<std::string> fields;
  for (const auto& [name, levels] : levels_by_name) {
    fields.push_back(fmt::format("\"field\": {}, \"levels\": {}", quoted(name), levels));
  }
  append_list(out, "fields", fields, false);

  std::vector<std::string> held;
  for (const VtableField* field : in.held) {
    held.push_back(fmt::format("\"field\": {}, \"reason\": {}", quoted(field->name), quoted(kHeldReason)));
  }
  append_list(out, "fields_held", held, true);
  out += "}\n";
  return out;
}

common::Result<void, std::string> print_report(const ReportInputs& in) {
  const std::string text = report_text(in);
  // Cleared first so that a stale error from an earlier call is not reported as the cause; if it
  // is still zero after a failure, the text falls back to "write failed".
  errno = 0;
  // Standard output may be buffered, so an error such as a full disk can show only at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // Copied at once, since the formatting calls below could overwrite errno.
    const int saved = errno;
    return common::err(fmt::format("writing the report to standard output: {}",
                                   saved ? common::os_error_text(saved) : std::string("write failed")));
  }
  return {};
}

}  // namespace brastel
