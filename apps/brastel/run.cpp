// A field's one way, the same for both editions: read, select, decode, place, file (convert, with the
// decode window between the reading and the filing); what differs between the editions is grib_editions.h,
// one call per step. Around it, the run in its order: the output refused where it would destroy an input or
// the report, the Vtable, every input, the map-source rules, the write, the report, and the file put in
// place last.
#include "apps/brastel/run.h"

#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/decode_window.h"
#include "apps/brastel/field_decoding.h"
#include "apps/brastel/field_time.h"
#include "apps/brastel/grib_editions.h"
#include "apps/brastel/input_file.h"
#include "apps/brastel/intermediate_writer.h"
#include "apps/brastel/options.h"
#include "apps/brastel/report.h"
#include "apps/brastel/rules.h"
#include "apps/brastel/text.h"
#include "apps/brastel/vtable.h"
#include "common/debug_quote.h"
#include "common/os_error.h"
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

template <typename Edition>
using Window = DecodeWindow<typename Edition::Field>;

// A decoded field of either edition, placed on its grid and filed. The failures come in the order a field
// meets them: a refusal known before decoding (a grid the format cannot carry among them), the decoder's
// fault or failure, the placement (the earth radius, the grid check), the time.
template <typename Edition>
common::Result<void, std::string> file_field(const std::string& shown, typename Window<Edition>::Entry& entry,
                                             const Options& options, ConversionState& state, Edition& edition) {
  if (entry.refusal) return common::err(std::move(*entry.refusal));
  if (entry.decoded.fault) return common::err(std::move(*entry.decoded.fault));
  const typename Edition::Field& field = entry.field;
  const std::string& name = entry.match.row->metgrid_name;
  if (entry.decoded.failure) return common::err(fmt::format("{}: unpacking {} failed: {}", shown, name, *entry.decoded.failure));
  ASSIGN_OR_RETURN(const LatLonGrid grid,
                   edition.place(field, *options.map_source, entry.decoded.value_count, shown, name));
  const FieldFiling filing = Edition::filing(field);
  RETURN_IF_ERROR(check_field_time(state, shown, name, entry.match.xlvl, filing.time));
  if (filing.layer_depths) state.layer_depths[name] = *filing.layer_depths;
  file_record(state, name, entry.match.xlvl, grid, entry.decoded);
  return {};
}

// One input of either edition: each field is matched before its values are touched, decoded only when
// selected, then placed and filed in file order. The input's texts come first, as a whole-file parse gave
// them before any field was converted (a GRIB1 file's warnings for damaged messages and its failure when no
// message is valid, a GRIB2 file's failure at a damaged message anywhere): once a field fails, the rest of
// the file is only read, and the field's failure is reported when the read passes.
template <typename Edition>
common::Result<void, std::string> convert(const std::string& path, InputFile opened, const Options& options,
                                          const Vtable& vtable, ConversionState& state, Edition& edition,
                                          FieldDecoder& decoder) {
  const std::string shown = display_path(path);
  typename Edition::Reader reader = Edition::open(std::move(opened));
  // After the reader: its file holds a stream's bytes (a StreamHold), which the fields under way view.
  Window<Edition> window(decoder, [&](typename Window<Edition>::Entry& entry) {
    return file_field<Edition>(shown, entry, options, state, edition);
  });
  std::vector<typename Edition::Field> fields;
  for (uint64_t number = 0;; ++number) {
    auto more = Edition::next(reader, fields);
    if (!more.ok()) return common::err(fmt::format("{}: {}", shown, more.error().debug()));
    if (!*more) break;
    if (window.failure()) continue;
    for (const typename Edition::Field& field : fields) {
      state.grib_messages_read += 1;
      Selection selected = Edition::select(vtable.rows, field, state.pmin_pa, shown);
      if (selected.match.kind == FieldMatch::Kind::NotSelected) continue;
      if (selected.match.kind == FieldMatch::Kind::DroppedAbovePmin) {
        state.isobaric_levels_dropped_above_pmin += 1;
        continue;
      }
      window.add(field, selected.match, std::move(selected.refusal), number);
    }
    window.end_message(number);
  }
  window.drain();
  if (window.failure()) return common::err(*window.failure());
  state.grib_messages_skipped += Edition::skipped(reader);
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

// The report goes to standard output once the file is written: an output that is that same stream (by
// whatever name: /dev/stdout, /proc/self/fd/1, the file or a link to the file it is redirected to) would
// end up with the report written over, or after, its records.
common::Result<void, std::string> refuse_output_on_standard_output(const Options& options) {
  struct stat standard_output {};
  if (::fstat(STDOUT_FILENO, &standard_output) != 0) return {};
  if (file_identity(options.out) != std::pair{standard_output.st_dev, standard_output.st_ino}) return {};
  return common::err(fmt::format(
      "--out {} is this program's standard output, where the report is written; the report would corrupt the "
      "intermediate file, so give --out a file of its own",
      display_path(options.out)));
}

// The conversion a parsed command line asks for, from the Vtable to the report.
common::Result<void, std::string> convert_and_write(const Options& options, const DecodeSettings& decode) {
  RETURN_IF_ERROR(refuse_output_on_standard_output(options));
  ASSIGN_OR_RETURN(const Vtable vtable, parse_vtable(options.vtable));
  RETURN_IF_ERROR(refuse_output_over_input(options));

  ConversionState state;
  state.pmin_pa = options.pmin_pa;
  Grib1Edition grib1;
  Grib2Edition grib2;
  FieldDecoder decoder(decode);
  for (const std::string& path : options.inputs) {
    ASSIGN_OR_RETURN(GribInput input, open_grib_input(path, decoder.message_bytes()));
    if (input.edition != 1 && input.edition != 2) {
      return common::err(fmt::format("{}: GRIB edition {} is not supported", display_path(path), input.edition));
    }
    RETURN_IF_ERROR(input.edition == 1
                        ? convert(path, std::move(input.file), options, vtable, state, grib1, decoder)
                        : convert(path, std::move(input.file), options, vtable, state, grib2, decoder));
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
  ASSIGN_OR_RETURN(OutputFile written,
                   write_intermediate_file(options.out, list, options.date, options.map_source->header_text, pool));
  // The report is delivered before the file replaces the one at the output: a report that cannot be written
  // fails the run with the earlier file as it was, so a pipeline that reads exit 1 as "nothing changed" is right.
  const auto held = held_rows(vtable.fields, state.records);
  RETURN_IF_ERROR(print_report(ReportInputs{options, vtable, state, list, held, outcomes}));
  return publish_intermediate_file(written, options.out);
}

}  // namespace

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
  // Past the command line every error text is one line, whatever a path or a name in it holds (a line feed
  // in --out, in the Vtable's path or its names, in an input's path): its control characters are escaped
  // as in velmora's error lines. The command-line texts keep their lines: the usage follows on its own.
  auto converted = convert_and_write(std::get<Options>(parsed), decode);
  if (!converted.ok()) return common::err(common::single_line(converted.error()));
  return {};
}

}  // namespace brastel
