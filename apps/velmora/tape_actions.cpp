#include "apps/velmora/tape_actions.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "apps/velmora/accumulation.h"
#include "apps/velmora/ascii_json.h"
#include "apps/velmora/atomic_write.h"
#include "apps/velmora/body_stream.h"
#include "apps/velmora/column_walk.h"
#include "apps/velmora/derive.h"
#include "apps/velmora/field_table.h"
#include "apps/velmora/frame_reads.h"
#include "apps/velmora/init_time.h"
#include "apps/velmora/opened_tape.h"
#include "apps/velmora/packer.h"
#include "apps/velmora/paths.h"
#include "apps/velmora/tape.h"
#include "apps/velmora/vizar_file.h"
#include "apps/velmora/zlib_loader.h"
#include "common/utf8.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"
#include "netcdf/read_plan.h"

namespace velmora {

namespace {

// Earth's mean circumference in km: the grid spacing of a global grid without a DX attribute.
constexpr double kCircumferenceKm = 40031.55589280873;

// The request's tape, checked as every path of a request is before it reaches the system: the bytes
// after a NUL would otherwise be dropped by the open and still be scanned for the valid time.
// A request without `tape` holds the empty path, which names no file: said so rather than as a failed
// open of a path that shows as nothing.
constexpr std::string_view kNoTape = "the request names no tape: its `tape` is missing or empty";

common::Result<OpenedTape, std::string> open_request_tape(const std::string& path) {
  if (path.empty()) return common::err(std::string(kNoTape));
  RETURN_IF_ERROR(os_path(path));
  return open_tape(path);
}

common::Result<OpenedTape, std::string> open_request_tape(const std::string& path,
                                                          const netcdf::TapeOptions& options) {
  if (path.empty()) return common::err(std::string(kNoTape));
  RETURN_IF_ERROR(os_path(path));
  return open_tape(path, options);
}

// Largest value with NaNs skipped, starting from minus infinity.
double nan_skipping_max(const std::vector<double>& values) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : values) {
    if (!std::isnan(v) && v > m) m = v;
  }
  return m;
}

}  // namespace

std::string frame_stem(int64_t lead) { return fmt::format("f{:03}", lead); }

int64_t lead_hours(int64_t whole_seconds) {
  const double hours = std::nearbyint(static_cast<double>(whole_seconds) / 3600.0);
  // Saturating conversion; no difference of two representable times gets near the limits.
  if (hours >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (hours <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(hours);
}

std::optional<double> find_dx_attribute(const std::vector<netcdf::NcAttribute>& attributes) {
  for (const netcdf::NcAttribute& a : attributes) {
    if (a.name == "DX") return a.value.first_f64();
  }
  return std::nullopt;
}

common::Result<JsonObject, std::string> run_metadata(const Request& request) {
  ASSIGN_OR_RETURN(OpenedTape opened, open_request_tape(request.tape));
  ASSIGN_OR_RETURN(ValidTime valid, read_valid_time(opened.file));
  JsonObject response;
  response.set("valid", format_valid_time(valid));
  return response;
}

namespace {

common::Result<JsonObject, std::string> static_action(const Request& request, OpenedTape opened) {
  const netcdf::NetcdfFile& tape = opened.file;
  ASSIGN_OR_RETURN(TapeGrid grid, read_tape_grid(tape));
  const uint64_t cells = grid.rows * grid.cols;
  ASSIGN_OR_RETURN(std::vector<double> hgt, read_surface_plane(tape, "HGT", cells));
  const double m10 = std::nearbyint(nan_skipping_max(hgt) * 10.0);
  ASSIGN_OR_RETURN(std::vector<double> land, read_surface_plane(tape, "LANDMASK", cells));
  // Nothing more is read: the tape is let go of while the body is packed, compressed and written.
  const BackgroundRelease released = release_in_background(std::move(opened));

  const std::vector<VizarField> fields = {{kStaticFields[0], &hgt}, {kStaticFields[1], &land}};
  const PackedBody packed = pack_vizar_body(grid, fields);
  const double hgt_max = m10 / 10.0;
  ASSIGN_OR_RETURN(uint64_t bytes,
                   write_static_vizar(request.out, request.id, grid.grid, packed.body, packed.layouts, hgt_max));
  JsonObject response;
  response.set("bytes", bytes);
  return response;
}

common::Result<JsonObject, std::string> frame_action(const Request& request, const OpenedTape& opened,
                                                     const netcdf::TapeOptions& tape_options,
                                                     const PlanObserver& on_plan_read) {
  const netcdf::NetcdfFile& tape = opened.file;
  // Every variable looked up and checked once, the column walk's with them, and everything the frame reads
  // declared first from the same description: the reader decodes ahead and keeps each decoded part of the
  // tape until its last read.
  const FrameReads reads(tape);
  netcdf::ReadPlan plan(tape);
  reads.declare(plan);
  plan.start();
  // A frame that reads a previous tape beside its own says which one each line about a tape's contents
  // is about; with one tape the lines keep their words.
  const bool two_tapes = request.previous && path_extension(*request.previous) != std::optional<std::string>("f64");
  const auto named = [&](auto r) { return two_tapes ? name_the_tape(std::move(r), tape.path()) : std::move(r); };
  ASSIGN_OR_RETURN(TapeGrid grid, named(reads.read_grid()));
  const uint64_t rows = grid.rows;
  const uint64_t cols = grid.cols;
  const uint64_t cells = rows * cols;
  ASSIGN_OR_RETURN(std::vector<double> hgt, named(reads.read_plane(FrameVariable::kHgt, cells)));
  ASSIGN_OR_RETURN(ValidTime valid, named(read_valid_time(tape)));
  // The response's grid spacing: read before anything is published, as a tape whose global attributes
  // cannot be handed out fails the frame.
  auto attributes = tape.global_attributes();
  if (!attributes.ok()) {
    return common::err(fmt::format("{}: {}", common::utf8_lossy(tape.path()), attributes.error().message()));
  }
  const std::optional<double> dx = find_dx_attribute(*attributes);

  auto init = parse_rfc3339(request.init);
  if (!init.ok()) return common::err(fmt::format("init: {}", init.error()));
  const int64_t lead = lead_hours(whole_seconds_between(to_instant(valid), *init));
  const std::string stem = frame_stem(lead);

  ASSIGN_OR_RETURN(std::vector<double> t2k, named(reads.read_plane(FrameVariable::kT2, cells)));
  ASSIGN_OR_RETURN(std::vector<double> psfc, named(reads.read_plane(FrameVariable::kPsfc, cells)));
  std::vector<double> mslp = sea_level_pressure(psfc, hgt, t2k);
  ASSIGN_OR_RETURN(std::vector<double> rain, named(reads.read_rain(cells)));

  std::vector<double> precip(cells, 0.0);
  if (request.previous) {
    ASSIGN_OR_RETURN(PreviousAccumulation prev,
                     load_previous_accumulation(*request.previous, grid, valid, tape_options));
    precip = precipitation_rate(cells, rain, prev.values, prev.dt_hours);
  }

  RETURN_IF_ERROR(named(reads.check_pressure()));
  ASSIGN_OR_RETURN(std::vector<double> u10, named(reads.read_plane(FrameVariable::kU10, cells)));
  ASSIGN_OR_RETURN(std::vector<double> v10, named(reads.read_plane(FrameVariable::kV10, cells)));
  const std::vector<double> t2 = celsius_from_kelvin(std::move(t2k));
  mslp = smooth_sea_level_pressure(std::move(mslp), rows, cols);
  // The walk makes the reads the plan was declared from (for the grid just read: its rows and columns are
  // the counts of the coordinates the walk was checked for).
  ASSIGN_OR_RETURN(const ColumnReads* column_reads, named(reads.column_reads()));
  // The fields in hand are packed and compressed on the pool while the column walk reads, and so is the
  // cloud path band by band as the walk finishes it when the tape's rows run south to north as the body's
  // do; the rest after the walk. A zlib that cannot be loaded or fails is reported where the frame file is
  // written, as ever.
  StreamedBody body(grid, zlib_library_name());
  body.start({{kFrameFields[0], &u10}, {kFrameFields[1], &v10}, {kFrameFields[2], &t2}, {kFrameFields[3], &mslp},
              {kFrameFields[4], &precip}});
  CloudRowsDone cloud_rows_done;
  if (!grid.flip) {
    cloud_rows_done = [&body](const double* cloud, uint64_t rows_done) {
      body.add_rows(kFrameFields[5], cloud, rows_done);
    };
  }
  ASSIGN_OR_RETURN(FrameColumns columns, named(walk_columns(psfc, *column_reads, cloud_rows_done)));
  // The walk was the last read: the wind reads it did not need are over, and so are their pins.
  plan.end();
  if (on_plan_read) on_plan_read(plan);
  std::vector<double>& cloud = columns.walk.cloud;
  std::optional<Wind250>& wind = columns.wind;

  std::vector<VizarField> fields = {
      {kFrameFields[0], &u10}, {kFrameFields[1], &v10},    {kFrameFields[2], &t2},
      {kFrameFields[3], &mslp}, {kFrameFields[4], &precip}, {kFrameFields[5], &cloud},
  };
  if (wind) {
    fields.push_back({kFrameFields[6], &wind->u});
    fields.push_back({kFrameFields[7], &wind->v});
  }
  const std::vector<std::string> names = field_names(fields);
  ASSIGN_OR_RETURN(std::vector<uint8_t> z, body.finish(fields));
  const std::string valid_text = format_valid_time(valid);

  // The frame file and its state are published together or not at all: a viewer never shows a frame
  // whose state the next lead's rate would not find.
  StagedFiles publication;
  ASSIGN_OR_RETURN(uint64_t bytes,
                   stage_compressed_frame_vizar(publication, path_join(request.out, stem + ".js"),
                                                request.id + "/" + stem, kVizarFormat, request.id, lead, valid_text,
                                                grid.grid, z, body.layouts()));
  ASSIGN_OR_RETURN(std::string acc, stage_accumulation(publication, request.out, stem, grid, valid, rain));
  RETURN_IF_ERROR(publication.commit());

  const double model_dx_km = dx ? *dx / 1000.0 : kCircumferenceKm / static_cast<double>(cols);

  JsonObject response;
  response.set("acc", acc);
  response.set("bytes", bytes);
  response.set("fields", JsonValue::strings(names));
  response.set("key", stem);
  response.set("lead", lead);
  response.set("model_dx_km", json_number_or_null(model_dx_km));
  response.set("valid", valid_text);
  return response;
}

}  // namespace

common::Result<JsonObject, std::string> run_static(const Request& request) {
  ASSIGN_OR_RETURN(OpenedTape opened, open_request_tape(request.tape));
  return static_action(request, std::move(opened));
}

common::Result<JsonObject, std::string> run_frame(const Request& request) {
  const netcdf::TapeOptions tape_options;
  ASSIGN_OR_RETURN(OpenedTape opened, open_request_tape(request.tape, tape_options));
  return frame_action(request, opened, tape_options, {});
}

common::Result<JsonObject, std::string> run_static(const Request& request, const netcdf::TapeOptions& tape_options) {
  ASSIGN_OR_RETURN(OpenedTape opened, open_request_tape(request.tape, tape_options));
  return static_action(request, std::move(opened));
}

common::Result<JsonObject, std::string> run_frame(const Request& request, const netcdf::TapeOptions& tape_options,
                                                  const PlanObserver& on_plan_read) {
  ASSIGN_OR_RETURN(OpenedTape opened, open_request_tape(request.tape, tape_options));
  return frame_action(request, opened, tape_options, on_plan_read);
}

}  // namespace velmora
