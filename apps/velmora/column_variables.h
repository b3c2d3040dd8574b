// The variables the column walk reads besides the pressure, checked against it: the condensate's parts and
// the two wind components on their grids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/tape.h"
#include "common/result.h"

namespace velmora {

class FrameReads;

// One wind component on its own grid: the mass grid, or staggered by one column (U) or one row (V).
struct WindComponent {
  const TapeVariable* x;
  uint64_t var_rows;
  uint64_t var_cols;
  bool stagger_cols;
  bool stagger_rows;
};

// QCLOUD, QICE and QSNOW, checked in the order their failures are reported; U and V too, but a failure of
// theirs is reported after the walk, where the wind pass comes.
struct ColumnVariables {
  std::vector<const TapeVariable*> parts;  // QCLOUD, then QICE and QSNOW when present
  std::vector<WindComponent> winds;        // U and V, when the tape has both and both fit
  std::optional<std::string> wind_error;   // why the winds do not fit
};

// The frame's column variables for a grid of `rows` x `cols` cells and `levels` pressure levels.
common::Result<ColumnVariables, std::string> open_column_variables(const FrameReads& frame, uint64_t rows,
                                                                   uint64_t cols, uint64_t levels);

}  // namespace velmora
