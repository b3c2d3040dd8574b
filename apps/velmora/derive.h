// Display fields derived from WRF variables: 2 m temperature in Celsius, sea-level pressure and its smoothed
// form, the column cloud condensate path and the 250 hPa wind.
//
// Planes are rows x cols values (row outermost, tape row order); volumes are levels x cells with level 0 at the
// bottom. The column derivations take their volumes one level plane at a time, so that no volume needs to be
// held; the volume forms below drive the same steps. The arithmetic is fixed operation by operation (the
// build disables fused multiply-add), so results are reproducible to the bit with the same math library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

std::vector<double> celsius_from_kelvin(const std::vector<double>& values);
// The same in the values' own memory.
std::vector<double> celsius_from_kelvin(std::vector<double>&& values);

// Barometric reduction to sea level with a 0.0065 K/m lapse rate, in hPa.
std::vector<double> sea_level_pressure(const std::vector<double>& psfc, const std::vector<double>& hgt,
                                       const std::vector<double>& t2);

// The precipitation rate in mm/h of `cells` cells from this tape's accumulation and the previous one,
// `dt_hours` apart: the difference over the step, a reset accumulation (a negative difference) as no rain,
// a missing one kept missing; zeros where either accumulation ends and everywhere for a step that is not
// positive.
std::vector<double> precipitation_rate(uint64_t cells, const std::vector<double>& rain,
                                       const std::vector<double>& previous, double dt_hours);

// Separable Gaussian, sigma 3 cells: clamped north-south, periodic west-east.
std::vector<double> smooth_sea_level_pressure(const std::vector<double>& values, uint64_t rows, uint64_t cols);
// The same with the result in the values' own memory.
std::vector<double> smooth_sea_level_pressure(std::vector<double>&& values, uint64_t rows, uint64_t cols);

// P + PB over the common length; takes P's buffer for the result.
std::vector<double> add_pressure_parts(std::vector<double> p, const std::vector<double>& pb);

// The column integral of a mixing ratio over pressure for a run of cells, walked up all their columns at
// once, one level at a time: start, add_level for k = 0 .. levels - 1 in turn, then finish. The buffers
// serve run after run.
class CondensatePathWalk {
 public:
  // The surface pressure of the n cells: the lower interface of the first layer.
  void start(const double* psfc, size_t n);
  // Level k's pressure and mixing ratio, and the pressure of the level above it, or for the top level
  // that of the level below (its own for a single level): n values each.
  void add_level(const double* pressure, const double* neighbour, bool top, const double* q);
  // kg/m2 for each of the n cells.
  void finish(double* out) const;

 private:
  std::vector<double> sum_;
  std::vector<double> p_low_;  // the lower interface of the next layer
};

// The same over whole volumes (levels x cells). Needs pressure.size() >= levels x cells,
// q.size() >= levels x cells and psfc.size() == cells.
std::vector<double> condensate_path_from(const std::vector<double>& psfc, uint64_t levels,
                                         const std::vector<double>& pressure, const std::vector<double>& q);

// One level of a wind on mass points from its plane of var_cols columns: averaged with the next column
// (stagger_cols) or the next row (stagger_rows), else copied. `out` holds rows x cols values.
void destagger_plane(const double* x, uint64_t var_cols, uint64_t rows, uint64_t cols, bool stagger_cols,
                     bool stagger_rows, double* out);

// The same for a volume of shape [levels, var_rows, var_cols].
std::vector<double> destagger(const std::vector<double>& x, uint64_t levels, uint64_t var_rows, uint64_t var_cols,
                              uint64_t rows, uint64_t cols, bool stagger_cols, bool stagger_rows);

// The 250 hPa bracket of one column: `counts` gathers per cell the levels whose pressure exceeds
// 25000 Pa (NaN does not count), one level plane after the other; the bracket is then the level below
// it and the one above, and their log-pressure weight serves every quantity interpolated there.
void count_levels_above_250hpa(const double* pressure, uint64_t cells, uint64_t* counts);
// count_levels_above_250hpa for level k of a walk up the columns that holds the levels below, here and
// above (above unused at the top), keeping each column's bracket level and the pressure at its two levels
// (`p_lower`, `p_upper`) as they are found, so that the pressure need not be read again. A bracket moves
// only when level k counts: to k, or to k - 1, while at most one level below failed to count, and both its
// levels are at hand then. A column whose bracket moves further down (its pressure above 25000 Pa again
// two levels or more after it stopped counting) is marked `lost`: its pressures are to be read again.
// Level 0 sets every column's bracket.
void count_level_keeping_bracket(uint64_t k, uint64_t levels, const double* below, const double* here,
                                 const double* above, uint64_t cells, uint64_t* counts, uint64_t* bracket,
                                 char* lost, double* p_lower, double* p_upper);
// min(max(count - 1, 0), levels - 2) for levels >= 2.
uint64_t bracket_level(uint64_t count, uint64_t levels);
// The weight of the upper level, clamped to [0, 1] (NaN stays), from the pressures at the two levels.
double weight_at_250hpa(double p_below, double p_above);
inline double interpolate_at_250hpa(double below, double above, double weight) {
  return (above - below) * weight + below;
}

// Log-pressure interpolation of a mass-grid volume to 25000 Pa, clamped to the column's ends.
std::vector<double> interpolate_to_250hpa(const std::vector<double>& x, uint64_t levels, uint64_t cells,
                                          const std::vector<double>& pressure);

}  // namespace velmora
