#include "apps/brastel/run.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/field_decoding.h"
#include "apps/brastel/field_match.h"
#include "apps/brastel/field_time.h"
#include "apps/brastel/grib1_input.h"
#include "apps/brastel/grib2_input.h"
#include "apps/brastel/grid_check.h"
#include "apps/brastel/intermediate_writer.h"
#include "apps/brastel/options.h"
#include "apps/brastel/report.h"
#include "apps/brastel/rules.h"
#include "apps/brastel/text.h"
#include "apps/brastel/vtable.h"
#include "common/huge_pages.h"
#include "common/io.h"
#include "common/os_error.h"
#include "grib/grib1/grid.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"
#include "grib/float_format.h"

namespace brastel {
namespace {

// A later field replaces an earlier one of the same name and level only when both describe the same time:
// the file carries one date label, and writing one time's data under it in place of another's would pass
// unnoticed.
common::Result<void, std::string> check_field_time(ConversionState& state, const std::string& shown,
                                                   const std::string& name, float xlvl, const FieldTime& time) {
  for (auto& [key, earlier] : state.filed_times) {
    if (!record_key_equal(key.field, key.xlvl, name, xlvl)) continue;
    if (earlier == time) return {};
    return common::err(fmt::format(
        "{}: field {} at level {} carries the time {}, but an earlier field of that name and level carries {}; "
        "one intermediate file holds one time, so this tool refuses rather than file one over the other",
        shown, name, grib::format_message_float(xlvl), time.text(), earlier.text()));
  }
  state.filed_times.emplace_back(RecordKey{name, xlvl}, time);
  return {};
}

// A matched field of either edition, its values unpacked and its grid checked, into the records.
void file_record(ConversionState& state, const std::string& name, float xlvl, const LatLonGrid& grid,
                 DecodedField& decoded) {
  IntermediateRecord record;
  record.field = name;
  record.slab = std::move(decoded.slab);
  record.grid = grid;
  record.xlvl = xlvl;
  state.bitmap_masked_points += decoded.masked;
  state.grib_messages_matched += 1;
  state.records.insert(name, xlvl, std::move(record));
}

// Where the fields on one GRIB1 grid lie, or why they cannot be written; the texts are completed with
// the file and field names of each field that meets them.
struct Grib1Placement {
  enum class Kind { Placed, CoordinatesFailed, Unsupported, Refused };
  Kind kind = Kind::Refused;
  LatLonGrid grid;
  std::string text;  // the decoder's error, the grid's debug form, or the grid check's refusal
};

Grib1Placement place_grib1_grid(const grib::Grib1Grid& grid, float earth_radius_km) {
  using Kind = Grib1Placement::Kind;
  uint64_t ni = 0, nj = 0;
  if (const auto* ll = std::get_if<grib::Grib1Grid::LatLon>(&grid.value)) {
    ni = ll->ni;
    nj = ll->nj;
  } else if (const auto* gg = std::get_if<grib::Grib1Grid::Gaussian>(&grid.value)) {
    ni = gg->ni;
    nj = gg->nj;
  }
  // Unpacking returned one value per point, so the value count is the grid's own.
  const uint64_t value_count = ni * nj;
  const auto outcome = [](common::Result<LatLonGrid, std::string> checked) {
    if (!checked.ok()) return Grib1Placement{Kind::Refused, {}, std::move(checked).error()};
    return Grib1Placement{Kind::Placed, *checked, {}};
  };
  // Grids of one latitude per row and one longitude per column are checked on their axes.
  auto axes = grib::grib1_axes(grid);
  if (!axes.ok()) return {Kind::CoordinatesFailed, {}, axes.error().debug()};
  if (*axes) return outcome(check_axes((*axes)->lats, (*axes)->lons, value_count, earth_radius_km));
  auto points = grib::grib1_points(grid);
  if (!points.ok()) return {Kind::CoordinatesFailed, {}, points.error().debug()};
  if (!std::holds_alternative<grib::Grib1Grid::LatLon>(grid.value) &&
      !std::holds_alternative<grib::Grib1Grid::Gaussian>(grid.value)) {
    return {Kind::Unsupported, {}, grid.debug()};
  }
  std::vector<double> lats, lons;
  lats.reserve(points->size());
  lons.reserve(points->size());
  for (const auto& p : *points) {
    lats.push_back(p.lat);
    lons.push_back(p.lon);
  }
  return outcome(check_points(ni, nj, lats, lons, value_count, earth_radius_km));
}

// What the GRIB1 fields of a run share: the placement of the last distinct grid (a file's fields are mostly
// on one grid), known by its Grid Description Section's bytes.
struct Grib1Work {
  std::optional<std::vector<uint8_t>> gds;
  float radius = 0;
  Grib1Placement placement;

  const Grib1Placement& place(const grib::Grib1GridDescription& g, float earth_radius_km) {
    if (gds && *gds == g.raw && std::bit_cast<uint32_t>(radius) == std::bit_cast<uint32_t>(earth_radius_km)) {
      return placement;
    }
    gds = g.raw;
    radius = earth_radius_km;
    placement = place_grib1_grid(g.grid, earth_radius_km);
    return placement;
  }
};

using Grib1Window = DecodeWindow<grib::Grib1MessageView>;

// One message of a GRIB1 input, matched before its values are touched; a selected one goes to the window to
// be decoded.
void select_grib1_message(const std::string& shown, const grib::Grib1MessageView& message, const Vtable& vtable,
                          ConversionState& state, Grib1Window& window, uint64_t number) {
  state.grib_messages_read += 1;
  const FieldMatch match = match_grib1_field(vtable.rows, message.pds, state.pmin_pa);
  if (match.kind == FieldMatch::Kind::NotSelected) return;
  if (match.kind == FieldMatch::Kind::DroppedAbovePmin) {
    state.isobaric_levels_dropped_above_pmin += 1;
    return;
  }
  std::optional<std::string> refusal;
  if (!message.gds) refusal = fmt::format("{}: field {} has no GDS", shown, match.row->metgrid_name);
  window.add(message, match, std::move(refusal), number);
}

// A decoded GRIB1 field, placed on its grid and filed.
common::Result<void, std::string> file_grib1_field(const std::string& shown, Grib1Window::Entry& entry,
                                                   const Options& options, ConversionState& state, Grib1Work& work) {
  if (entry.refusal) return common::err(std::move(*entry.refusal));
  if (entry.decoded.fault) return common::err(std::move(*entry.decoded.fault));
  const grib::Grib1MessageView& message = entry.field;
  const std::string& name = entry.match.row->metgrid_name;
  if (entry.decoded.failure) return common::err(fmt::format("{}: unpacking {} failed: {}", shown, name, *entry.decoded.failure));
  const Grib1Placement& placed = work.place(*message.gds, options.map_source->grib1_earth_radius_km);
  switch (placed.kind) {
    case Grib1Placement::Kind::CoordinatesFailed:
      return common::err(fmt::format("{}: coordinates for {} failed: {}", shown, name, placed.text));
    case Grib1Placement::Kind::Unsupported:
      return common::err(fmt::format("unsupported GRIB1 grid type for the intermediate format: {}", placed.text));
    case Grib1Placement::Kind::Refused:
      return common::err(fmt::format("{}: field {}: {}", shown, name, placed.text));
    case Grib1Placement::Kind::Placed:
      break;
  }
  RETURN_IF_ERROR(check_field_time(state, shown, name, entry.match.xlvl, grib1_field_time(message.pds)));
  file_record(state, name, entry.match.xlvl, placed.grid, entry.decoded);
  return {};
}

// The scan's texts come first, as a whole-file scan gave them before any field was converted: a warning
// for every damaged message and the failure of a file without a valid one. So once a field fails, the
// rest of the file is only scanned, and the field's failure is reported when the scan passes.
common::Result<void, std::string> convert_grib1(const std::string& path, InputFile opened, const Options& options,
                                                const Vtable& vtable, ConversionState& state, Grib1Work& work,
                                                FieldDecoder& decoder) {
  const std::string shown = display_path(path);
  const std::unique_ptr<Grib1Input> input = Grib1Input::open(std::move(opened));
  const grib::Grib1WarningSink warn = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  // After the input: the fields under way view its bytes.
  Grib1Window window(decoder);
  const auto file = [&](Grib1Window::Entry& entry) { return file_grib1_field(shown, entry, options, state, work); };
  grib::Grib1MessageView message;
  for (uint64_t number = 0;; ++number) {
    auto more = input->next(message, warn);
    if (!more.ok()) return common::err(fmt::format("{}: {}", shown, more.error().debug()));
    if (!*more) break;
    if (window.failure()) continue;
    select_grib1_message(shown, message, vtable, state, window, number);
    window.end_message(*input, number, file);
  }
  window.drain(file);
  if (window.failure()) return common::err(*window.failure());
  return {};
}

// What the GRIB2 fields of a run share: the grid check of the last distinct grid (a file's fields are
// mostly on one grid), held as its outcome: the grid or the text after "field {name}: ".
struct Grib2Work {
  std::optional<grib::Grib2GridDefinition> grid;
  float radius = 0;
  common::Result<LatLonGrid, std::string> checked = common::err(std::string());

  const common::Result<LatLonGrid, std::string>& check(const grib::Grib2GridDefinition& g, float earth_radius_km,
                                                       uint64_t value_count) {
    if (grid && grid->same_grid(g, grib::Grib2GridDefinition::Floats::Bitwise) && std::bit_cast<uint32_t>(radius) == std::bit_cast<uint32_t>(earth_radius_km)) {
      return checked;
    }
    grid = g;
    radius = earth_radius_km;
    checked = check_grid(g, earth_radius_km, value_count);
    return checked;
  }

  static common::Result<LatLonGrid, std::string> check_grid(const grib::Grib2GridDefinition& g, float earth_radius_km,
                                                            uint64_t value_count) {
    // Grids of one latitude per row and one longitude per column are checked on their axes; the value
    // count is the grid's point count (unpacking returned one value per point), so the outcome is the
    // grid's own.
    auto axes = g.axes();
    if (!axes.ok()) return common::err(axes.error().message());
    if (*axes) return check_axes((*axes)->lats, (*axes)->lons, value_count, earth_radius_km);
    auto coords = g.coordinates();
    if (!coords.ok()) return common::err(coords.error().message());
    return check_points(g.ni, g.nj, coords->lats, coords->lons, value_count, earth_radius_km);
  }
};

using Grib2Window = DecodeWindow<grib::Grib2FieldView>;

// A decoded GRIB2 field, its grid checked, filed.
common::Result<void, std::string> file_grib2_field(const std::string& shown, Grib2Window::Entry& entry,
                                                   ConversionState& state, Grib2Work& work) {
  if (entry.decoded.fault) return common::err(std::move(*entry.decoded.fault));
  const grib::Grib2FieldView& field = entry.field;
  const std::string& name = entry.match.row->metgrid_name;
  if (entry.decoded.failure) return common::err(fmt::format("{}: unpacking {} failed: {}", shown, name, *entry.decoded.failure));
  if (field.grid.reduced) {
    return common::err(fmt::format(
        "{}: field {} is on a reduced Gaussian grid, which this tool does not write to the intermediate format",
        shown, name));
  }
  auto radius = grib2_earth_radius_km(field.grid.shape_of_earth);
  if (!radius.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, radius.error()));
  const auto& grid = work.check(field.grid, *radius, entry.decoded.value_count);
  if (!grid.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, grid.error()));
  RETURN_IF_ERROR(check_field_time(
      state, shown, name, entry.match.xlvl,
      grib2_field_time(field.reference_time, field.product.time_unit, field.product.forecast_time)));
  const double top = field.product.first_surface_value;
  const double bottom = field.product.second_surface_value;
  if (field.product.first_surface_type == 106 && std::isfinite(bottom) && bottom > top) {
    state.layer_depths[name] = {top, bottom};
  }
  file_record(state, name, entry.match.xlvl, *grid, entry.decoded);
  return {};
}

// The input is strict as a whole: a damaged message anywhere fails the file with the parser's text, even
// after a field before it failed. So once a field fails, the rest of the file is only parsed, and the
// field's failure is reported when nothing later is damaged.
common::Result<void, std::string> convert_grib2(const std::string& path, InputFile opened, const Vtable& vtable,
                                                ConversionState& state, Grib2Work& work, FieldDecoder& decoder) {
  const std::string shown = display_path(path);
  Grib2Input input = Grib2Input::open(std::move(opened));
  // After the input: the fields under way view its bytes.
  Grib2Window window(decoder);
  const auto file = [&](Grib2Window::Entry& entry) { return file_grib2_field(shown, entry, state, work); };
  std::vector<grib::Grib2FieldView> fields;
  for (uint64_t number = 0;; ++number) {
    auto more = input.next(fields);
    if (!more.ok()) return common::err(fmt::format("{}: {}", shown, more.error().debug()));
    if (!*more) break;
    if (window.failure()) continue;
    // Each field is matched before its values are touched, and decoded only when selected.
    for (const grib::Grib2FieldView& field : fields) {
      state.grib_messages_read += 1;
      const FieldMatch match = match_grib2_field(vtable.rows, field, state.pmin_pa);
      if (match.kind == FieldMatch::Kind::NotSelected) continue;
      if (match.kind == FieldMatch::Kind::DroppedAbovePmin) {
        state.isobaric_levels_dropped_above_pmin += 1;
        continue;
      }
      window.add(field, match, std::nullopt, number);
    }
    window.end_message(input, number, file);
  }
  window.drain(file);
  if (window.failure()) return common::err(*window.failure());
  return {};
}

// Device and inode of an existing file; nothing for a path that cannot be examined (its own open reports).
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The output is created only after every input was read, and truncating it then would destroy the input
// or Vtable it names.
common::Result<void, std::string> refuse_output_over_input(const Options& options) {
  const auto out = file_identity(options.out);
  if (!out) return {};
  if (file_identity(options.vtable) == out) {
    return common::err(fmt::format("--out {} is the same file as the Vtable {}; writing it would destroy the Vtable",
                                   display_path(options.out), display_path(options.vtable)));
  }
  for (const auto& input : options.inputs) {
    if (file_identity(input) == out) {
      return common::err(fmt::format("--out {} is the same file as the GRIB input {}; writing it would destroy that input",
                                     display_path(options.out), display_path(input)));
    }
  }
  return {};
}

}  // namespace

common::Result<float, std::string> grib2_earth_radius_km(uint8_t shape_of_earth) {
  switch (shape_of_earth) {
    case 0:
      return std::bit_cast<float>(uint32_t{0x45C6FBC3});  // 6367.47
    case 6:
      // 6371.2295: one unit in the last place above the 6371.229 of the GRIB1 table, as WPS writes it.
      return std::bit_cast<float>(uint32_t{0x45C719D6});
    case 8:
      return std::bit_cast<float>(uint32_t{0x45C7199A});  // 6371.2
    case 1:
      return common::err(std::string(
          "GRIB2 shape-of-earth 1 carries a scaled radius in the grid definition template, which this decoder "
          "does not surface; refusing rather than writing a guessed earth radius into every record header"));
    default:
      return common::err(
          fmt::format("unknown GRIB2 shape-of-earth code {}; WPS's rd_grib2.F stops here too", shape_of_earth));
  }
}

common::Result<void, std::string> run(const std::vector<std::string>& args) { return run(args, DecodeSettings{}); }

common::Result<void, std::string> run(const std::vector<std::string>& args, const DecodeSettings& decode) {
  ASSIGN_OR_RETURN(ParsedCommandLine parsed, parse_options(args));
  if (std::holds_alternative<HelpRequest>(parsed)) {
    const std::string text = usage_text() + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return common::err(fmt::format("writing the usage to standard output: {}", common::last_os_error_text()));
    }
    return {};
  }
  const Options& options = std::get<Options>(parsed);
  ASSIGN_OR_RETURN(const Vtable vtable, parse_vtable(options.vtable));
  RETURN_IF_ERROR(refuse_output_over_input(options));

  ConversionState state;
  state.pmin_pa = options.pmin_pa;
  Grib2Work grib2_work;
  Grib1Work grib1_work;
  FieldDecoder decoder(decode);
  for (const std::string& path : options.inputs) {
    ASSIGN_OR_RETURN(GribInput input, open_grib_input(path));
    if (input.edition != 1 && input.edition != 2) {
      return common::err(fmt::format("{}: GRIB edition {} is not supported", display_path(path), input.edition));
    }
    if (input.edition == 2) {
      RETURN_IF_ERROR(convert_grib2(path, std::move(input.file), vtable, state, grib2_work, decoder));
      continue;
    }
    RETURN_IF_ERROR(convert_grib1(path, std::move(input.file), options, vtable, state, grib1_work, decoder));
  }

  // The pool helps with the rules and the write only when it was started for the decoding: a run of small
  // fields pays for no threads.
  common::WorkerPool* pool = decoder.pool_started() ? &decoder.pool() : nullptr;
  std::vector<RuleOutcome> outcomes;
  apply_map_source_rules(state, *options.map_source, outcomes, pool);

  if (state.records.empty()) {
    std::string joined;
    for (const auto& path : options.inputs) {
      if (!joined.empty()) joined += ", ";
      joined += display_path(path);
    }
    return common::err(fmt::format(
        "no field in {} matched any of the {} Vtable rows across {} GRIB messages; refusing to write an empty "
        "intermediate file",
        joined, vtable.rows.size(), state.grib_messages_read));
  }
  const WriteList list = build_write_list(state.records, vtable.fields);
  if (list.entries.empty()) return common::err(all_held_message(state.records.size()));
  RETURN_IF_ERROR(write_intermediate_file(options.out, list, options.date, options.map_source->header_text, pool));

  const auto held = held_rows(vtable.fields, state.records);
  return print_report(ReportInputs{options, vtable, state, list, held, outcomes});
}

}  // namespace brastel
