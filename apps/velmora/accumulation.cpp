/*
 * Stores a frame's accumulated precipitation as a raw file of 64-bit floats with a JSON record
 * beside it, and loads the previous frame's accumulation from such a pair or from a tape. When
 * saving, the raw file is staged first and hashed, and the hash goes into the record together with
 * the grid and the valid time. When loading, the file extension chooses between load_state and
 * load_tape; both refuse a different grid and return the values with the hours between the two
 * frames. load_state also checks the hash and the byte count before it uses the values. The JSON
 * functions accept the record as an object or as an array of its five fields.
 */
#include "apps/velmora/accumulation.h"

#include <bit>

#include "apps/velmora/ascii_json.h"
#include "apps/velmora/atomic_write.h"
#include "apps/velmora/input_file.h"
#include "apps/velmora/json_reader.h"
#include "apps/velmora/json_writer.h"
#include "apps/velmora/opened_tape.h"
#include "apps/velmora/paths.h"
#include "apps/velmora/sha256.h"
#include "apps/velmora/tape.h"
#include "common/bytes.h"
#include "common/io.h"
#include "common/checked.h"
#include "common/os_error.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"

namespace velmora {

namespace {

// Both texts only word error messages: the first when the top-level value is neither an object nor
// an array, the second when the array is too short.
constexpr std::string_view kStruct = "struct RainPrevious";
constexpr std::string_view kStructLength = "struct RainPrevious with 5 elements";
// The order matters: the index is also the position in the array form and the field number that
// read_field takes, where 3 is the boolean. A change here has to be made in read_field and
// rain_previous_json too.
constexpr const char* kFieldNames[5] = {"schema", "valid", "grid_json", "flip", "key"};

// Any value that does not start with a quotation mark is refused, null included. The mark is
// consumed here, before parse_string reads the rest.
JsonResult<std::string> read_string_field(JsonReader& r) {
  const auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue));
  if (*c != '"') return common::err(r.fix_position(r.peek_invalid_type("a string")));
  r.eat();
  auto s = r.parse_string();
  if (!s.ok()) return common::err(r.fix_position(std::move(s).error()));
  return std::move(s).value();
}

JsonResult<bool> read_bool_field(JsonReader& r) {
  const auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue));
  if (*c == 't' || *c == 'f') {
    r.eat();
    // The first letter is already consumed, so only the remainder of the word is matched; after
    // that the letter alone decides the result.
    auto ok = r.parse_ident(*c == 't' ? "rue" : "alse");
    if (!ok.ok()) return common::err(r.fix_position(std::move(ok).error()));
    return *c == 't';
  }
  return common::err(r.fix_position(r.peek_invalid_type("a boolean")));
}

// Field i of the record, read into place.
JsonResult<void> read_field(JsonReader& r, size_t i, RainPrevious& out) {
  // The boolean is handled first and returns, so the null slot at index 3 below is never
  // dereferenced. `i` must be below 5.
  if (i == 3) {
    auto b = read_bool_field(r);
    if (!b.ok()) return common::err(std::move(b).error());
    out.flip = *b;
    return {};
  }
  auto s = read_string_field(r);
  if (!s.ok()) return common::err(std::move(s).error());
  std::string* slots[5] = {&out.schema, &out.valid, &out.grid_json, nullptr, &out.key};
  *slots[i] = std::move(s).value();
  return {};
}

// Keys may come in any order and unknown ones are ignored, but each of the five must occur exactly
// once.
JsonResult<void> visit_map(JsonReader& r, RainPrevious& out) {
  bool seen[5] = {false, false, false, false, false};
  bool first = true;
  std::string key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more.ok()) return common::err(std::move(more).error());
    if (!*more) break;
    // 5 stands for an unknown key; it is tested before `seen` is indexed, which has only five
    // elements.
    size_t field = 5;
    for (size_t i = 0; i < 5; ++i) {
      if (key == kFieldNames[i]) field = i;
    }
    // Reported before the second value is read. An unknown key may repeat, since nothing is
    // recorded for it.
    if (field < 5 && seen[field]) return common::err(duplicate_field(kFieldNames[field]));
    auto colon = r.parse_colon();
    if (!colon.ok()) return common::err(std::move(colon).error());
    if (field == 5) {
      // The value still has to be consumed, or the next call of next_key would start in the middle
      // of the member.
      auto skipped = r.ignore_value();
      if (!skipped.ok()) return common::err(std::move(skipped).error());
      continue;
    }
    auto read = read_field(r, field, out);
    if (!read.ok()) return common::err(std::move(read).error());
    seen[field] = true;
  }
  // With several fields absent, the first in the order of kFieldNames is the one reported.
  for (size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return common::err(missing_field(kFieldNames[i]));
  }
  return {};
}

// Here the position alone names the field, so the order must be schema, valid, grid_json, flip,
// key.
JsonResult<void> visit_seq(JsonReader& r, RainPrevious& out) {
  bool first = true;
  for (size_t i = 0; i < 5; ++i) {
    auto more = r.next_element(first);
    if (!more.ok()) return common::err(std::move(more).error());
    // `i` equals the number of elements already read: an array that ends after two strings is
    // reported with length 2.
    if (!*more) return common::err(invalid_length(i, kStructLength));
    auto read = read_field(r, i, out);
    if (!read.ok()) return common::err(std::move(read).error());
  }
  return {};
}

// Reads one record and then checks that the text ends there. Empty or blank text is reported as an
// unexpected end, not as a wrong type.
JsonResult<RainPrevious> parse_record(JsonReader& r) {
  const auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue));
  RainPrevious out;
  if (*c != '[' && *c != '{') return common::err(r.fix_position(r.peek_invalid_type(kStruct)));
  const bool seq = *c == '[';
  r.eat();
  auto visited = seq ? visit_seq(r, out) : visit_map(r, out);
  // The closing bracket is read even after a failed visit, so a missing field is reported past it.
  auto closed = seq ? r.end_seq() : r.end_map();
  // The visit's error goes first: after a failed visit the reader may stand inside the value, and
  // an error from closing it would only be a consequence.
  if (!visited.ok()) return common::err(r.fix_position(std::move(visited).error()));
  if (!closed.ok()) return common::err(r.fix_position(std::move(closed).error()));
  auto end = r.end();
  if (!end.ok()) return common::err(std::move(end).error());
  return out;
}

// The whole of a state file or its record, which is a regular file (`kind` words the refusal of anything
// else).
common::Result<std::vector<uint8_t>, std::string> read_whole_file(const std::string& path, InputFile kind) {
  ASSIGN_OR_RETURN(common::Fd file, open_input_file(path, kind));
  std::vector<uint8_t> out;
  if (const int e = common::read_to_end(file.get(), out)) {
    return common::err(cannot_read_text(path, kind, common::os_error_text(e)));
  }
  return out;
}


// Works on whole seconds and keeps their sign: 5400 gives 1.5 and -3600 gives -1.
double hours_between(const UtcInstant& current, const UtcInstant& previous) {
  return static_cast<double>(whole_seconds_between(current, previous)) / 3600.0;
}

// Loads a pair written by stage_accumulation. The record is read and compared with the grid first,
// so a state of another grid is refused before its raw file is opened.
common::Result<PreviousAccumulation, std::string> load_state(const std::string& previous, const TapeGrid& grid,
                                                             const ValidTime& valid) {
  // stage_accumulation derives the record's name in the same way; the two must stay in step or the
  // record is not found.
  const std::string sidecar_path = with_extension(previous, "json");
  // Shared with other readers, exclusive of a run publishing into the same state directory: the record
  // and the raw file read here are one pair.
  const DirectoryLock lock = DirectoryLock::of_parent(previous, DirectoryLock::Mode::kShared);
  ASSIGN_OR_RETURN(std::vector<uint8_t> sidecar_bytes,
                   read_whole_file(sidecar_path, InputFile::kAccumulationRecord));
  const std::string_view sidecar_text(reinterpret_cast<const char*>(sidecar_bytes.data()), sidecar_bytes.size());
  ASSIGN_OR_RETURN(RainPrevious sidecar, parse_rain_previous(sidecar_text));
  // The grid is compared as its JSON text, so a change in what ascii_grid_json writes makes state
  // files saved earlier fail here.
  if (sidecar.schema != kAccumulationSchema || sidecar.grid_json != ascii_grid_json(grid.grid) ||
      sidecar.flip != grid.flip) {
    return common::err(std::string("previous accumulation grid differs; prevents incorrect precipitation differences"));
  }
  // Read once: the buffer that matches the key is the buffer that is used.
  ASSIGN_OR_RETURN(std::vector<uint8_t> raw, read_whole_file(previous, InputFile::kAccumulationState));
  ASSIGN_OR_RETURN(const std::string raw_key, sha256_key_of(raw.data(), raw.size()));
  if (raw_key != sidecar.key) {
    return common::err(std::string("previous accumulation hash differs; prevents changed precipitation differences"));
  }
  // A product that overflows leaves `expected` empty and is refused like a wrong size. A grid of
  // 100 by 200 needs 160000 bytes; equality also makes the size a multiple of 8, so the conversion
  // below drops no bytes.
  const auto cells = common::checked_mul(grid.rows, grid.cols);
  const auto expected = cells ? common::checked_mul(*cells, 8) : std::nullopt;
  if (!expected || raw.size() != *expected) {
    return common::err(std::string("previous accumulation byte count differs from the surface grid"));
  }
  PreviousAccumulation out;
  out.values = accumulation_from_bytes(raw);
  ASSIGN_OR_RETURN(UtcInstant previous_valid, parse_rfc3339(sidecar.valid));
  out.dt_hours = hours_between(to_instant(valid), previous_valid);
  return out;
}

// Takes the accumulation straight from the previous frame's tape. There is no record or hash here;
// the grid and the valid time are read from the tape itself.
common::Result<PreviousAccumulation, std::string> load_tape(const std::string& previous, const TapeGrid& grid,
                                                            const ValidTime& valid,
                                                            const netcdf::TapeOptions& options) {
  // Opened as the request's tape is: a failure names the previous tape's path.
  ASSIGN_OR_RETURN(const OpenedTape opened, open_tape(previous, options));
  const netcdf::NetcdfFile& tape = opened.file;
  // A frame reads two tapes: every line about this one's contents names it.
  const auto named = [&](auto r) { return name_the_tape(std::move(r), tape.path()); };
  ASSIGN_OR_RETURN(TapeGrid other, named(read_tape_grid(tape)));
  const VizarGrid& a = other.grid;
  const VizarGrid& b = grid.grid;
  // The numbers are compared exactly, without a tolerance. `flip` belongs to the comparison
  // because values stored in another row order would not line up cell by cell.
  if (a.nlon != b.nlon || a.nlat != b.nlat || a.lon0 != b.lon0 || a.lat0 != b.lat0 || a.dlon != b.dlon ||
      a.dlat != b.dlat || other.flip != grid.flip) {
    return common::err(std::string("previous tape grid differs; prevents incorrect precipitation differences"));
  }
  PreviousAccumulation out;
  // The cell count is that of the current frame's grid, which is why the grids are compared before
  // this read.
  ASSIGN_OR_RETURN(out.values, named(read_rain_total(tape, grid.rows * grid.cols)));
  ASSIGN_OR_RETURN(ValidTime previous_valid, named(read_valid_time(tape)));
  out.dt_hours = hours_between(to_instant(valid), to_instant(previous_valid));
  return out;
}

}  // namespace

// Checks only the form: the fields are present and of the right type. Whether the schema, grid,
// time and key are acceptable is decided in load_state.
common::Result<RainPrevious, std::string> parse_rain_previous(std::string_view text) {
  JsonReader reader(text);
  auto parsed = parse_record(reader);
  if (!parsed.ok()) return common::err(parsed.error().text());
  return std::move(parsed).value();
}

// The names must match kFieldNames, since the reader fails on a missing one. An extra member would
// be skipped by it.
std::string rain_previous_json(const RainPrevious& sidecar) {
  JsonValue o{JsonValue::Members{}};
  o.add("schema", sidecar.schema);
  o.add("valid", sidecar.valid);
  o.add("grid_json", sidecar.grid_json);
  o.add("flip", sidecar.flip);
  o.add("key", sidecar.key);
  return to_json(o);
}

// Bytes after the last full group of eight are ignored: 20 bytes give two values. load_state rules
// this out by its size check.
std::vector<double> accumulation_from_bytes(const std::vector<uint8_t>& bytes) {
  std::vector<double> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<double>(common::load_le64(bytes.data() + 8 * i));
  }
  return out;
}

// Returns the final path of the raw file, not the temporary one. Nothing is published here: the
// caller has to commit `files`, and may stage others in the same set first.
common::Result<std::string, std::string> stage_accumulation(StagedFiles& files, const std::string& out_dir,
                                                            const std::string& stem, const TapeGrid& grid,
                                                            const ValidTime& valid, const std::vector<double>& values) {
  // With stem "f01" the pair is f01.f64 and f01.json in the .acc directory under `out_dir`.
  const std::string raw_path = path_join(path_join(out_dir, ".acc"), stem + ".f64");
  // The raw file and its record are one pair, staged in one set: runs publishing the same stem take
  // turns on the state directory until both are renamed, so the record always describes the raw file
  // beside it (and its key, read back from the raw file as written, is of this run's bytes).
  // x86-64 is little-endian, so the values' own bytes are the file.
  ASSIGN_OR_RETURN(const std::string raw_tmp,
                   files.stage(raw_path, values.data(), values.size() * sizeof(double), kAccumulationDirectory));
  RainPrevious sidecar;
  sidecar.schema = std::string(kAccumulationSchema);
  sidecar.valid = format_valid_time(valid);
  sidecar.grid_json = ascii_grid_json(grid.grid);
  sidecar.flip = grid.flip;
  auto key = sha256_file(raw_tmp);
  if (!key.ok()) return common::err("cannot read back the temporary file " + raw_tmp + ": " + key.error());
  sidecar.key = std::move(key).value();
  // Staged second because the record contains the key of the finished raw file.
  RETURN_IF_ERROR(files.stage(with_extension(raw_path, "json"), rain_previous_json(sidecar), kAccumulationDirectory));
  return raw_path;
}

// For a caller with nothing else to publish: the set holds just this pair, and the path is
// returned only after the commit succeeded.
common::Result<std::string, std::string> write_accumulation(const std::string& out_dir, const std::string& stem,
                                                            const TapeGrid& grid, const ValidTime& valid,
                                                            const std::vector<double>& values) {
  StagedFiles files;
  ASSIGN_OR_RETURN(std::string raw_path, stage_accumulation(files, out_dir, stem, grid, valid, values));
  RETURN_IF_ERROR(files.commit());
  return raw_path;
}

common::Result<PreviousAccumulation, std::string> load_previous_accumulation(const std::string& previous,
                                                                             const TapeGrid& grid,
                                                                             const ValidTime& valid,
                                                                             const netcdf::TapeOptions& options) {
  if (previous.empty()) return common::err(std::string("the request's `previous` is empty: it names no file"));
  // Either branch opens the path; the part after a NUL byte would be silently dropped.
  RETURN_IF_ERROR(os_path(previous));
  // Only the exact extension "f64" selects the state pair. Any other, "F64" or none included, is
  // opened as a tape, and `options` matters only there.
  if (path_extension(previous) == std::optional<std::string>("f64")) return load_state(previous, grid, valid);
  return load_tape(previous, grid, valid, options);
}

}  // namespace velmora
