// The derivations that read their own variables from the tape: the pressure volume, the cloud condensate
// path and the 250 hPa wind. Their variables are all checked first, in the order a failure is reported,
// and only then read: a band of cells at a time, level after level, into buffers reused, so that neither a
// volume nor a whole level plane is held and the working set stays in the processor's caches. The frame
// declares those reads to the tape's reader beforehand (declare_frame_reads), which decodes ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/tape.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/read_plan.h"

namespace velmora {

// P + PB: two matching volumes of at least two levels, checked, read a part of a level at a time.
class PressureVolume {
 public:
  PressureVolume(TapeVariable p, TapeVariable pb, uint64_t levels, uint64_t cells);

  uint64_t levels() const { return levels_; }
  const TapeVariable& p() const { return p_; }
  const TapeVariable& pb() const { return pb_; }
  // P + PB at level k for the cells first .. first + count - 1 into `out`.
  common::Result<void, std::string> read_level(uint64_t k, uint64_t first, uint64_t count, std::vector<double>& out);

 private:
  TapeVariable p_;
  TapeVariable pb_;
  uint64_t levels_;
  uint64_t cells_;
  std::vector<double> pb_part_;
};

common::Result<PressureVolume, std::string> read_pressure_volume(const netcdf::NetcdfFile& tape, uint64_t cells);

// What the one walk up the columns yields.
struct ColumnWalk {
  std::vector<double> cloud;                 // kg/m2
  std::vector<uint64_t> levels_above_250hpa;  // per cell, the levels whose pressure exceeds 25000 Pa
};

struct Wind250 {
  std::vector<double> u;
  std::vector<double> v;
};

struct FrameColumns {
  ColumnWalk walk;
  std::optional<Wind250> wind;  // nothing when the tape lacks U or V
};

// One wind component on its own grid: the mass grid, or staggered by one column (U) or one row (V).
struct WindComponent {
  TapeVariable x;
  uint64_t var_rows;
  uint64_t var_cols;
  bool stagger_cols;
  bool stagger_rows;
};

// The variables the column walk reads besides the pressure, opened and checked in the order their
// failures are reported: QCLOUD, QICE and QSNOW now; U and V too, but a failure of theirs is reported
// after the walk, where the wind pass comes.
struct ColumnVariables {
  std::vector<TapeVariable> parts;        // QCLOUD, then QICE and QSNOW when present
  std::vector<WindComponent> winds;       // U and V, when the tape has both and both fit
  std::optional<std::string> wind_error;  // why the winds do not fit
};
common::Result<ColumnVariables, std::string> open_column_variables(const netcdf::NetcdfFile& tape, uint64_t rows,
                                                                   uint64_t cols, uint64_t levels);

// Rows per band of the column walk: about 32768 cells, cut where the pressure's storage is cut.
uint64_t walk_band_rows(const PressureVolume& pressure, uint64_t cols);

// One walk up the columns, a band of rows at a time: liquid plus, when present, ice and snow, integrated
// over pressure from the surface up, the levels below 250 hPa counted on the way, and then, when the tape
// has U and V, the two winds interpolated to 250 hPa between the bracketing levels (read at those levels
// only). Failures are reported as a walk over all bands followed by a wind pass over all bands would
// report them: the walk's first, then the wind's.
//
// `cloud_rows_done`, when given, is called after each band with the cloud path being filled (rows x cols
// values, tape order) and the count of tape rows from row 0 whose cloud path is final, so that they can be
// put to use while the walk goes on. The plane is the walk's: a failing walk frees it on return, so rows
// kept past the call are to be copied.
using CloudRowsDone = std::function<void(const double* cloud, uint64_t rows_done)>;
common::Result<FrameColumns, std::string> walk_columns(const std::vector<double>& psfc, uint64_t rows, uint64_t cols,
                                                       PressureVolume& pressure, const ColumnVariables& variables,
                                                       const CloudRowsDone& cloud_rows_done = {});

// The reads of a frame in the order it makes them: the grid's coordinates and the surface planes, then the
// column walk band by band, each band's levels one step each and its 250 hPa wind after them. What the tape
// lacks or what fails its checks is left out; the reads themselves report it.
void declare_frame_reads(const netcdf::NetcdfFile& tape, netcdf::ReadPlan& plan);

}  // namespace velmora
