// What a frame reads, in the order it reads it, said once (FrameReads): the grid's coordinates and the
// surface planes (HGT, T2, PSFC, RAINNC, RAINC, U10, V10) as the first step, then the column walk's bands
// (column_reads.h). Its variables are all looked up and checked first, the column walk's among them, and
// their failures reported in the order the frame comes to them. The plan the tape's reader decodes ahead
// by is declared from the same reads the frame then makes (TapePart: what a read takes of a variable), so
// the two cannot differ. FrameReads composes the checks of pressure_volume.h and column_variables.h,
// which take the variables it looked up and know nothing of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/velmora/column_reads.h"
#include "apps/velmora/frame_variable.h"
#include "apps/velmora/tape.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/read_plan.h"

namespace velmora {

// Every variable is looked up and checked on construction, and the column walk with them, for the grid
// the coordinates count; what is absent or fails a check is kept as the text the frame reports when it
// comes to that read or that check. The frame declares its plan from it (declare) and makes its reads
// through it.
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

  // The column walk's checks, in the order the frame makes them once the grid is read (whose failure comes
  // first and is then the walk's too): the pressure volume's (check_pressure_volume), where the frame comes
  // to the pressure; then those of the other column variables (check_column_variables), after the 10 m
  // wind, which give the walk's reads. The walk stays with this object.
  common::Result<void, std::string> check_pressure() const;
  common::Result<const ColumnReads*, std::string> column_reads() const;

  // Declares the frame's reads to `plan`: the coordinates and planes as one step, then the walk's. What the
  // tape lacks or what fails its checks is left out; the reads themselves report it.
  void declare(netcdf::ReadPlan& plan) const;

 private:
  // Which of the walk's checks failed, the grid's coming first.
  enum class WalkFailure : uint8_t { kNone, kGrid, kPressure, kColumns };
  common::Result<ColumnReads, std::string> check_walk();

  std::vector<LookedUpVariable> variables_;
  GridReads grid_;  // of variables_' XLAT and XLONG
  WalkFailure walk_failure_ = WalkFailure::kNone;
  common::Result<ColumnReads, std::string> walk_;
};

}  // namespace velmora
