// The precipitation accumulation kept between the frames of one run: <out>/.acc/<stem>.f64 (one
// little-endian f64 per cell, tape row order) and its sidecar <stem>.json (schema, valid time, grid, row
// order and the SHA-256 key of the raw file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/atomic_write.h"
#include "apps/velmora/grid.h"
#include "apps/velmora/init_time.h"
#include "common/result.h"

namespace netcdf {
struct TapeOptions;
}  // namespace netcdf

namespace velmora {

inline constexpr std::string_view kAccumulationSchema = "plim-globe-acc/v1";

struct RainPrevious {
  std::string schema;
  std::string valid;
  std::string grid_json;
  bool flip = false;
  std::string key;
};

struct PreviousAccumulation {
  std::vector<double> values;
  double dt_hours = 0.0;  // whole seconds from the previous valid time to the current one, / 3600
};

// Parses a sidecar, object or array form; errors carry " at line {} column {}".
common::Result<RainPrevious, std::string> parse_rain_previous(std::string_view text);

// The compact sidecar text.
std::string rain_previous_json(const RainPrevious& sidecar);

// Stages the raw file and its sidecar in `files` (published by their commit); returns the path the .f64
// file will have.
common::Result<std::string, std::string> stage_accumulation(StagedFiles& files, const std::string& out_dir,
                                                            const std::string& stem, const TapeGrid& grid,
                                                            const ValidTime& valid, const std::vector<double>& values);

// The raw file and its sidecar published together; returns the path of the written .f64 file.
common::Result<std::string, std::string> write_accumulation(const std::string& out_dir, const std::string& stem,
                                                            const TapeGrid& grid, const ValidTime& valid,
                                                            const std::vector<double>& values);

// A state file (extension "f64") or a previous tape (anything else). A previous tape is opened as the
// request's tape is (open_tape), with the caller's tape options: its failure is
// "{path}: {message}". A state file and its record are regular files.
common::Result<PreviousAccumulation, std::string> load_previous_accumulation(
    const std::string& previous, const TapeGrid& grid, const ValidTime& valid, const netcdf::TapeOptions& options);

// Every complete group of 8 bytes as a little-endian f64; a shorter tail is ignored.
std::vector<double> accumulation_from_bytes(const std::vector<uint8_t>& bytes);

}  // namespace velmora
