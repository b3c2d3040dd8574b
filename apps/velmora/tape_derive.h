// The derivations that read their own variables from the tape: the pressure volume, the cloud condensate
// path and the 250 hPa wind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/derive.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"

namespace velmora {

struct Wind250 {
  std::vector<double> u;
  std::vector<double> v;
};

common::Result<PressureVolume, std::string> read_pressure_volume(const netcdf::NetcdfFile& tape, uint64_t cells);

// Liquid plus, when present, ice and snow, integrated over pressure from the surface up.
common::Result<std::vector<double>, std::string> cloud_condensate_path(const netcdf::NetcdfFile& tape,
                                                                       const std::vector<double>& psfc,
                                                                       uint64_t levels,
                                                                       const std::vector<double>& pressure);

// Nothing when the tape lacks U or V.
common::Result<std::optional<Wind250>, std::string> wind_at_250hpa(const netcdf::NetcdfFile& tape, uint64_t rows,
                                                                    uint64_t cols, uint64_t levels,
                                                                    const std::vector<double>& pressure);

}  // namespace velmora
