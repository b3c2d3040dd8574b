// Display fields derived from WRF variables: 2 m temperature in Celsius, sea-level pressure and its smoothed
// form, the full pressure volume, the column cloud condensate path and the 250 hPa wind.
//
// Planes are rows x cols values (row outermost, tape row order); volumes are levels x cells with level 0 at the
// bottom. The arithmetic is fixed operation by operation (the build disables fused multiply-add), so results
// are reproducible to the bit with the same math library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace velmora {

struct PressureVolume {
  uint64_t levels = 0;
  std::vector<double> values;  // P + PB in Pa, levels x cells
};

std::vector<double> celsius_from_kelvin(const std::vector<double>& values);

// Barometric reduction to sea level with a 0.0065 K/m lapse rate, in hPa.
std::vector<double> sea_level_pressure(const std::vector<double>& psfc, const std::vector<double>& hgt,
                                       const std::vector<double>& t2);

// Separable Gaussian, sigma 3 cells: clamped north-south, periodic west-east.
std::vector<double> smooth_sea_level_pressure(const std::vector<double>& values, uint64_t rows, uint64_t cols);

// P + PB over the common length; takes P's buffer for the result.
std::vector<double> add_pressure_parts(std::vector<double> p, const std::vector<double>& pb);

// The column integral of the mixing ratio q (levels x cells) over pressure, in kg/m2. Needs
// pressure.size() >= levels x cells, q.size() >= levels x cells and psfc.size() == cells.
std::vector<double> condensate_path_from(const std::vector<double>& psfc, uint64_t levels,
                                         const std::vector<double>& pressure, const std::vector<double>& q);

// Wind on mass points from a variable of shape [levels, R, C]: as is when R x C is the mass grid, averaged
// with the next column (stagger_cols) or the next row (stagger_rows) otherwise.
std::vector<double> destagger(const std::vector<double>& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows);
// The same, reusing the staggered volume's own memory for the result: every value lands at or before
// the place it is read from, so the volume can be rewritten front to back. Saves a second volume.
std::vector<double> destagger(std::vector<double>&& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows);

// Log-pressure interpolation of a mass-grid volume to 25000 Pa, clamped to the column's ends.
std::vector<double> interpolate_to_250hpa(const std::vector<double>& x, uint64_t levels, uint64_t cells,
                                          const std::vector<double>& pressure);

}  // namespace velmora
