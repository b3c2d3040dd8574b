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
#include "apps/brastel/field_match.h"
#include "apps/brastel/field_time.h"
#include "apps/brastel/grid_check.h"
#include "apps/brastel/intermediate_writer.h"
#include "apps/brastel/options.h"
#include "apps/brastel/report.h"
#include "apps/brastel/rules.h"
#include "apps/brastel/text.h"
#include "apps/brastel/vtable.h"
#include "common/io.h"
#include "common/os_error.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "grib/grib2/parser.h"
#include "grib/float_format.h"

namespace brastel {
namespace {

// The whole file; a failure keeps its errno for the decoder's I/O error.
common::Result<std::vector<uint8_t>, int> read_whole_file(const std::string& path) {
  std::vector<uint8_t> data;
  if (const int e = common::read_file(path.c_str(), data)) return common::err(e);
  return data;
}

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

void file_record(ConversionState& state, const std::string& name, float xlvl, ProjectedSlab projected) {
  IntermediateRecord record;
  record.field = name;
  record.slab = std::move(projected.slab);
  record.grid = projected.grid;
  record.xlvl = xlvl;
  state.bitmap_masked_points += mask_slab(record.slab);
  state.grib_messages_matched += 1;
  state.records.insert(name, xlvl, std::move(record));
}

common::Result<void, std::string> convert_grib1(const std::string& path, std::span<const uint8_t> bytes,
                                                const Options& options, const Vtable& vtable,
                                                ConversionState& state) {
  const std::string shown = display_path(path);
  auto parsed = grib::parse_grib1_messages(bytes, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  });
  if (!parsed.ok()) return common::err(fmt::format("{}: {}", shown, parsed.error().debug()));
  for (const grib::Grib1Message& message : *parsed) {
    state.grib_messages_read += 1;
    const FieldMatch match = match_grib1_field(vtable.rows, message, state.pmin_pa);
    if (match.kind == FieldMatch::Kind::NotSelected) continue;
    if (match.kind == FieldMatch::Kind::DroppedAbovePmin) {
      state.isobaric_levels_dropped_above_pmin += 1;
      continue;
    }
    const std::string& name = match.row->metgrid_name;
    if (!message.gds) return common::err(fmt::format("{}: field {} has no GDS", shown, name));
    auto values = message.unpack();
    if (!values.ok()) return common::err(fmt::format("{}: unpacking {} failed: {}", shown, name, values.error().debug()));
    auto points = message.coordinates();
    if (!points.ok()) {
      return common::err(fmt::format("{}: coordinates for {} failed: {}", shown, name, points.error().debug()));
    }
    const grib::Grib1Grid& grid = message.gds->grid;
    uint64_t ni = 0, nj = 0;
    if (const auto* ll = std::get_if<grib::Grib1Grid::LatLon>(&grid.value)) {
      ni = ll->ni;
      nj = ll->nj;
    } else if (const auto* gg = std::get_if<grib::Grib1Grid::Gaussian>(&grid.value)) {
      ni = gg->ni;
      nj = gg->nj;
    } else {
      return common::err(fmt::format("unsupported GRIB1 grid type for the intermediate format: {}", grid.debug()));
    }
    std::vector<double> lats, lons;
    lats.reserve(points->size());
    lons.reserve(points->size());
    for (const auto& p : *points) {
      lats.push_back(p.lat);
      lons.push_back(p.lon);
    }
    auto projected = ProjectedSlab::from_points(ni, nj, lats, lons, *values, options.map_source->grib1_earth_radius_km);
    if (!projected.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, projected.error()));
    RETURN_IF_ERROR(check_field_time(state, shown, name, match.xlvl, grib1_field_time(message.pds)));
    file_record(state, name, match.xlvl, std::move(projected).value());
  }
  return {};
}

common::Result<void, std::string> convert_grib2(const std::string& path, std::span<const uint8_t> bytes,
                                                const Vtable& vtable, ConversionState& state) {
  const std::string shown = display_path(path);
  auto parsed = grib::parse_grib2_fields(bytes);
  if (!parsed.ok()) return common::err(fmt::format("{}: {}", shown, parsed.error().debug()));
  for (const grib::Grib2Field& field : *parsed) {
    state.grib_messages_read += 1;
    const FieldMatch match = match_grib2_field(vtable.rows, field, state.pmin_pa);
    if (match.kind == FieldMatch::Kind::NotSelected) continue;
    if (match.kind == FieldMatch::Kind::DroppedAbovePmin) {
      state.isobaric_levels_dropped_above_pmin += 1;
      continue;
    }
    const std::string& name = match.row->metgrid_name;
    auto values = field.unpack();
    if (!values.ok()) return common::err(fmt::format("{}: unpacking {} failed: {}", shown, name, values.error().debug()));
    if (field.grid.reduced) {
      return common::err(fmt::format(
          "{}: field {} is on a reduced Gaussian grid, which this tool does not write to the intermediate format",
          shown, name));
    }
    auto radius = grib2_earth_radius_km(field.grid.shape_of_earth);
    if (!radius.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, radius.error()));
    auto coords = field.grid.coordinates();
    if (!coords.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, coords.error().message()));
    auto projected = ProjectedSlab::from_points(field.grid.ni, field.grid.nj, coords->lats, coords->lons, *values, *radius);
    if (!projected.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, projected.error()));
    RETURN_IF_ERROR(check_field_time(
        state, shown, name, match.xlvl,
        grib2_field_time(field.reference_time, field.product.time_unit, field.product.forecast_time)));
    const double top = field.product.first_surface_value;
    const double bottom = field.product.second_surface_value;
    if (field.product.first_surface_type == 106 && std::isfinite(bottom) && bottom > top) {
      state.layer_depths[name] = {top, bottom};
    }
    file_record(state, name, match.xlvl, std::move(projected).value());
  }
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

common::Result<uint8_t, std::string> open_grib_input(const std::string& path) {
  const std::string shown = display_path(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::err(fmt::format("cannot open {}: {}", shown, common::last_os_error_text()));
  uint8_t head[8];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return common::err(fmt::format("cannot read the GRIB envelope of {}: {}", shown, common::os_error_text(saved)));
    }
    if (n == 0) {
      ::close(fd);
      return common::err(fmt::format("cannot read the GRIB envelope of {}: failed to fill whole buffer", shown));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (head[0] != 'G' || head[1] != 'R' || head[2] != 'I' || head[3] != 'B') {
    return common::err(fmt::format("{} does not begin with a GRIB envelope", shown));
  }
  return head[7];
}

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

common::Result<void, std::string> run(const std::vector<std::string>& args) {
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
  for (const std::string& path : options.inputs) {
    ASSIGN_OR_RETURN(const uint8_t edition, open_grib_input(path));
    if (edition != 1 && edition != 2) {
      return common::err(fmt::format("{}: GRIB edition {} is not supported", display_path(path), edition));
    }
    auto bytes = read_whole_file(path);
    if (!bytes.ok()) {
      return common::err(
          fmt::format("{}: {}", display_path(path), grib::GribError::io_errno(bytes.error()).debug()));
    }
    if (edition == 1) {
      RETURN_IF_ERROR(convert_grib1(path, *bytes, options, vtable, state));
    } else {
      RETURN_IF_ERROR(convert_grib2(path, *bytes, vtable, state));
    }
  }

  std::vector<RuleOutcome> outcomes;
  apply_map_source_rules(state, *options.map_source, outcomes);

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
  RETURN_IF_ERROR(write_intermediate_file(options.out, list, options.date, options.map_source->header_text));

  const auto held = held_rows(vtable.fields, state.records);
  return print_report(ReportInputs{options, vtable, state, list, held, outcomes});
}

}  // namespace brastel
