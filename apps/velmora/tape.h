// Reading a WRF tape: variables as flat f64 vectors (first time record, scale and offset applied), surface
// planes, the accumulated precipitation, the grid and the valid time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/grid.h"
#include "apps/velmora/init_time.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"

namespace velmora {

struct TapeArray {
  std::vector<uint64_t> shape;  // leading time axis dropped
  std::vector<double> values;   // row-major, scale_factor/add_offset applied
};

// "[1, 90, 180]"; "[]" for no axes.
std::string shape_debug(const std::vector<uint64_t>& shape);

common::Result<TapeArray, std::string> read_tape_variable(const netcdf::NetcdfFile& tape, std::string_view name);

// A two-dimensional variable of exactly `cells` values.
common::Result<std::vector<double>, std::string> read_surface_plane(const netcdf::NetcdfFile& tape,
                                                                    std::string_view name, uint64_t cells);

// RAINNC, plus RAINC when the tape has it.
common::Result<std::vector<double>, std::string> read_rain_total(const netcdf::NetcdfFile& tape, uint64_t cells);

common::Result<TapeGrid, std::string> read_tape_grid(const netcdf::NetcdfFile& tape);

// From the tape's file name when it holds a timestamp, else from its Times variable.
common::Result<ValidTime, std::string> read_valid_time(const netcdf::NetcdfFile& tape);

}  // namespace velmora
