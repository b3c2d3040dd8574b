#include "apps/velmora/tape_actions.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/velmora/accumulation.h"
#include "apps/velmora/ascii_json.h"
#include "apps/velmora/atomic_write.h"
#include "apps/velmora/body_stream.h"
#include "apps/velmora/derive.h"
#include "apps/velmora/field_table.h"
#include "apps/velmora/init_time.h"
#include "apps/velmora/packer.h"
#include "apps/velmora/tape.h"
#include "apps/velmora/tape_derive.h"
#include "apps/velmora/vizar_file.h"
#include "apps/velmora/zlib_loader.h"
#include "hdf5/base/worker_pool.h"
#include "netcdf/open.h"
#include "netcdf/netcdf_file.h"

namespace velmora {

namespace {

// Earth's mean circumference in km: the grid spacing of a global grid without a DX attribute.
constexpr double kCircumferenceKm = 40031.55589280873;

// The planes a frame reads one after another before its column walk, decoded side by side on the worker
// pool from the start and held until the walk begins: each read then finds its chunks decoded, or waits
// for the worker decoding them, and none is decoded twice whatever the cache's budget. Only a head start:
// a plane that is missing or cannot be read is left to its own read, which reports it as before. A
// classic tape has no chunks and nothing is started.
class PlanesAhead {
 public:
  PlanesAhead(const netcdf::NetcdfFile& tape, std::initializer_list<std::string_view> names)
      : hold_(tape.hold_chunks()) {
    if (is_classic_format(tape.format())) return;
    std::vector<TapeVariable> planes;
    for (std::string_view name : names) {
      if (!tape.variable(name)) continue;
      auto opened = TapeVariable::open(tape, name);
      if (opened.ok()) planes.push_back(std::move(opened).value());
    }
    std::vector<netcdf::VariablePrefetch> wanted;
    for (const TapeVariable& plane : planes) {
      wanted.push_back(plane.prefetch(common::Selection(plane.shape().size(), common::AxisSelection::All())));
    }
    ahead_ = netcdf::prefetch_chunks_ahead(wanted);
  }

 private:
  netcdf::ChunkHold hold_;
  netcdf::ChunksAhead ahead_;  // after the hold: waited for before the hold closes
};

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
  ASSIGN_OR_RETURN(netcdf::OpenedTape opened, netcdf::open_tape(request.tape));
  ASSIGN_OR_RETURN(ValidTime valid, read_valid_time(opened.file));
  JsonObject response;
  response.set("valid", format_valid_time(valid));
  return response;
}

common::Result<JsonObject, std::string> run_static(const Request& request) {
  return run_static(request, netcdf::tape_open_options());
}

common::Result<JsonObject, std::string> run_frame(const Request& request) {
  return run_frame(request, netcdf::tape_open_options());
}

common::Result<JsonObject, std::string> run_static(const Request& request, const hdf5::OpenOptions& tape_options) {
  ASSIGN_OR_RETURN(netcdf::OpenedTape opened, netcdf::open_tape(request.tape, tape_options));
  const netcdf::NetcdfFile& tape = opened.file;
  ASSIGN_OR_RETURN(TapeGrid grid, read_tape_grid(tape));
  const uint64_t cells = grid.rows * grid.cols;
  ASSIGN_OR_RETURN(std::vector<double> hgt, read_surface_plane(tape, "HGT", cells));
  const double m10 = std::nearbyint(nan_skipping_max(hgt) * 10.0);
  ASSIGN_OR_RETURN(std::vector<double> land, read_surface_plane(tape, "LANDMASK", cells));
  // Nothing more is read: the tape is let go of on the worker pool while the body is packed, compressed
  // and written. A tape of thousands of variables takes milliseconds to take apart (its metadata tree and
  // every parsed object header).
  auto released = hdf5::WorkerPool::shared().submit(
      [gone = std::make_shared<netcdf::OpenedTape>(std::move(opened))]() mutable -> hdf5::Result<void> {
        gone.reset();
        return {};
      });

  const std::vector<VizarField> fields = {{kStaticFields[0], &hgt}, {kStaticFields[1], &land}};
  const PackedBody packed = pack_vizar_body(grid, fields);
  const double hgt_max = m10 / 10.0;
  ASSIGN_OR_RETURN(uint64_t bytes,
                   write_static_vizar(request.out, request.id, grid.grid, packed.body, packed.layouts, hgt_max));
  JsonObject response;
  response.set("bytes", bytes);
  return response;
}

common::Result<JsonObject, std::string> run_frame(const Request& request, const hdf5::OpenOptions& tape_options) {
  ASSIGN_OR_RETURN(netcdf::OpenedTape opened, netcdf::open_tape(request.tape, tape_options));
  const netcdf::NetcdfFile& tape = opened.file;
  std::optional<PlanesAhead> planes;
  planes.emplace(tape, std::initializer_list<std::string_view>{"XLAT", "XLONG", "HGT", "T2", "PSFC", "RAINNC",
                                                               "RAINC", "U10", "V10"});
  ASSIGN_OR_RETURN(TapeGrid grid, read_tape_grid(tape));
  const uint64_t rows = grid.rows;
  const uint64_t cols = grid.cols;
  const uint64_t cells = rows * cols;
  ASSIGN_OR_RETURN(std::vector<double> hgt, read_surface_plane(tape, "HGT", cells));
  ASSIGN_OR_RETURN(ValidTime valid, read_valid_time(tape));

  auto init = parse_rfc3339(request.init);
  if (!init.ok()) return common::err(fmt::format("init: {}", init.error()));
  const int64_t lead = lead_hours(whole_seconds_between(to_instant(valid), *init));
  const std::string stem = frame_stem(lead);

  ASSIGN_OR_RETURN(std::vector<double> t2k, read_surface_plane(tape, "T2", cells));
  ASSIGN_OR_RETURN(std::vector<double> psfc, read_surface_plane(tape, "PSFC", cells));
  std::vector<double> mslp = sea_level_pressure(psfc, hgt, t2k);
  ASSIGN_OR_RETURN(std::vector<double> rain, read_rain_total(tape, cells));

  std::vector<double> precip(cells, 0.0);
  if (request.previous) {
    ASSIGN_OR_RETURN(PreviousAccumulation prev, load_previous_accumulation(*request.previous, grid, valid));
    if (prev.dt_hours > 0.0) {
      const size_t n = std::min({static_cast<size_t>(cells), rain.size(), prev.values.size()});
      for (size_t i = 0; i < n; ++i) {
        const double d = rain[i] - prev.values[i];
        // A reset accumulation (negative difference) is no rain; a missing one stays missing.
        precip[i] = std::isnan(d) ? d / prev.dt_hours : std::max(d, 0.0) / prev.dt_hours;
      }
    }
  }

  ASSIGN_OR_RETURN(PressureVolume pressure, read_pressure_volume(tape, cells));
  ASSIGN_OR_RETURN(std::vector<double> u10, read_surface_plane(tape, "U10", cells));
  ASSIGN_OR_RETURN(std::vector<double> v10, read_surface_plane(tape, "V10", cells));
  const std::vector<double> t2 = celsius_from_kelvin(std::move(t2k));
  mslp = smooth_sea_level_pressure(std::move(mslp), rows, cols);
  planes.reset();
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
  ASSIGN_OR_RETURN(FrameColumns columns, walk_columns(tape, psfc, rows, cols, pressure, cloud_rows_done));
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

  ASSIGN_OR_RETURN(uint64_t bytes,
                   write_compressed_frame_vizar(path_join(request.out, stem + ".js"), request.id + "/" + stem,
                                                kVizarFormat, request.id, lead, valid_text, grid.grid, z,
                                                body.layouts()));
  ASSIGN_OR_RETURN(std::string acc, write_accumulation(request.out, stem, grid, valid, rain));

  std::optional<double> dx;
  if (auto attributes = tape.global_attributes(); attributes.ok()) dx = find_dx_attribute(*attributes);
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

}  // namespace velmora
