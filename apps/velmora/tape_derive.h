// The derivations that read their own variables from the tape: the pressure volume, the cloud condensate
// path and the 250 hPa wind, and what a frame reads, said once (FrameReads). Their variables are all
// looked up and checked first, and their failures reported in the order the frame comes to them; they are
// read a band of cells at a time, level after level, into buffers reused, so that neither a volume nor a
// whole level plane is held and the working set stays in the processor's caches. The frame declares its
// reads to the tape's reader beforehand from the same description it reads by, and the reader decodes
// ahead.
#pragma once

#include <array>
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

// The variables a frame reads (the character variable Times apart), in the order they are looked up: the
// coordinates, the surface planes, then the volumes.
enum class FrameVariable : size_t {
  kXlat, kXlong, kHgt, kT2, kPsfc, kRainnc, kRainc, kU10, kV10,
  kP, kPb, kQcloud, kQice, kQsnow, kU, kV,
};
inline constexpr size_t kFrameVariableCount = static_cast<size_t>(FrameVariable::kV) + 1;

class FrameReads;

// P + PB: two matching volumes of at least two levels, checked. The variables stay with their owner.
class PressureVolume {
 public:
  PressureVolume(const TapeVariable& p, const TapeVariable& pb, uint64_t levels) : p_(&p), pb_(&pb), levels_(levels) {}

  uint64_t levels() const { return levels_; }
  const TapeVariable& p() const { return *p_; }
  const TapeVariable& pb() const { return *pb_; }

 private:
  const TapeVariable* p_;
  const TapeVariable* pb_;
  uint64_t levels_;
};

// P and PB of the frame, checked against a grid of `cells`.
common::Result<PressureVolume, std::string> read_pressure_volume(const FrameReads& frame, uint64_t cells);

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
  const TapeVariable* x;
  uint64_t var_rows;
  uint64_t var_cols;
  bool stagger_cols;
  bool stagger_rows;
};

// The variables the column walk reads besides the pressure, checked in the order their failures are
// reported: QCLOUD, QICE and QSNOW now; U and V too, but a failure of theirs is reported after the walk,
// where the wind pass comes.
struct ColumnVariables {
  std::vector<const TapeVariable*> parts;  // QCLOUD, then QICE and QSNOW when present
  std::vector<WindComponent> winds;        // U and V, when the tape has both and both fit
  std::optional<std::string> wind_error;   // why the winds do not fit
};
common::Result<ColumnVariables, std::string> open_column_variables(const FrameReads& frame, uint64_t rows,
                                                                   uint64_t cols, uint64_t levels);

// Rows per band of the column walk: about 32768 cells, cut where the pressure's storage is cut.
uint64_t walk_band_rows(const TapeVariable& p, uint64_t cols);

// Where a band of the walk lies: rows r0 .. r1 - 1, cells first .. first + n - 1 of a plane.
struct Band {
  uint64_t r0, r1, first, n;
};

// The reads of the column walk, said once, from which the plan is declared and by which the walk reads.
// Every band makes the same steps: one per level k, reading the pressure (P + PB) at level 0 in the first
// of them and at level k + 1 below the top, then the condensate (QCLOUD + QICE + QSNOW, those present) at
// level k; then, with the wind, the 250 hPa step, reading each wind component at each level, only where the
// level brackets 250 hPa for some cell of the band. The pressure at the bracket the walk keeps on its way
// up; it reads the pressure again, outside these reads, only for a band with a column whose pressure
// exceeds 25000 Pa again two levels or more after falling to it or below.
class ColumnReads {
 public:
  struct Read {
    enum class Of : uint8_t { kPressure, kCondensate, kWind };
    Of of;
    uint8_t component;  // of a wind: 0 for U, 1 for V
    uint64_t level;
  };
  struct Step {
    bool wind;  // the 250 hPa step: its reads are made at the levels the walk finds it needs
    std::vector<Read> reads;
  };

  ColumnReads(uint64_t rows, uint64_t cols, PressureVolume pressure, ColumnVariables variables);

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t cells() const { return rows_ * cols_; }
  uint64_t levels() const { return pressure_.levels(); }
  const PressureVolume& pressure() const { return pressure_; }
  const ColumnVariables& variables() const { return variables_; }
  // Whether the walk goes on to the 250 hPa wind.
  bool wind() const { return !steps_.empty() && steps_.back().wind; }
  // The bands in order, and the steps each of them makes.
  const std::vector<Band>& bands() const { return bands_; }
  const std::vector<Step>& steps() const { return steps_; }

  // Declares every read of every band to `plan`, a step at a time.
  void declare(netcdf::ReadPlan& plan) const;
  // The values of `read` over the cells of `band` (of a staggered wind, its own rows of the band and, row-
  // staggered, the row after) into `out`: the sum of its variables' values, added in their order.
  common::Result<void, std::string> read(const Read& read, const Band& band, std::vector<double>& out,
                                         std::vector<double>& scratch) const;

 private:
  // The ranges of the variables' first records that `read` adds up over `band`, in order.
  template <typename Visit>
  void for_each_range(const Read& read, const Band& band, Visit&& visit) const;

  uint64_t rows_;
  uint64_t cols_;
  PressureVolume pressure_;
  ColumnVariables variables_;
  std::vector<Band> bands_;
  std::vector<Step> steps_;
};

// One walk up the columns, a band of rows at a time, as `reads` says: liquid plus, when present, ice and
// snow, integrated over pressure from the surface up, the levels below 250 hPa counted on the way, and
// then, when the tape has U and V, the two winds interpolated to 250 hPa between the bracketing levels
// (read at those levels only). Failures are reported as a walk over all bands followed by a wind pass over
// all bands would report them: the walk's first, then the wind's.
//
// `cloud_rows_done`, when given, is called after each band with the cloud path being filled (rows x cols
// values, tape order) and the count of tape rows from row 0 whose cloud path is final, so that they can be
// put to use while the walk goes on. The plane is the walk's: a failing walk frees it on return, so rows
// kept past the call are to be copied.
using CloudRowsDone = std::function<void(const double* cloud, uint64_t rows_done)>;
common::Result<FrameColumns, std::string> walk_columns(const std::vector<double>& psfc, const ColumnReads& reads,
                                                       const CloudRowsDone& cloud_rows_done = {});

// What a frame reads, in the order it reads it, said once: the grid's coordinates and the surface planes
// (HGT, T2, PSFC, RAINNC, RAINC, U10, V10), then the column walk (ColumnReads). Every variable is looked up
// and checked on construction; what is absent or fails a check is kept as the text the frame reports when
// it comes to that read. The frame declares its plan from it (declare) and makes its reads through it.
class FrameReads {
 public:
  explicit FrameReads(const netcdf::NetcdfFile& tape);
  FrameReads(const FrameReads&) = delete;
  FrameReads& operator=(const FrameReads&) = delete;

  const LookedUpVariable& operator[](FrameVariable v) const { return variables_[static_cast<size_t>(v)]; }
  // The handle, or the text its read reports.
  const common::Result<TapeVariable, std::string>& get(FrameVariable v) const { return (*this)[v].variable; }

  common::Result<TapeGrid, std::string> read_grid() const;
  // The surface plane of `v`, of `cells` values.
  common::Result<std::vector<double>, std::string> read_plane(FrameVariable v, uint64_t cells) const;
  // RAINNC, plus RAINC when the tape has it.
  common::Result<std::vector<double>, std::string> read_rain(uint64_t cells) const;

  // Declares the frame's reads to `plan`: the coordinates and planes as one step, then the walk's, for the
  // grid the coordinates count. What the tape lacks or what fails its checks is left out; the reads
  // themselves report it. Returns the walk's reads it declared, for the walk to make (nothing where it
  // declared none: a plan with no chunks to decode ahead, or a tape the walk will fail on).
  std::optional<ColumnReads> declare(netcdf::ReadPlan& plan) const;

 private:
  std::vector<LookedUpVariable> variables_;
};

}  // namespace velmora
