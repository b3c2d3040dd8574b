// The variables the column walk reads besides the pressure, checked against it before anything of them is
// read: the condensate's parts and the two wind components on their grids. The caller looks them up and
// hands them in; the checks hold pointers to them, which stay with the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/tape.h"
#include "common/result.h"

namespace velmora {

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

// The column variables as looked up.
struct ColumnLookups {
  const LookedUpVariable& qcloud;
  const LookedUpVariable& qice;
  const LookedUpVariable& qsnow;
  const LookedUpVariable& u;
  const LookedUpVariable& v;
};

// The column variables checked for a grid of `rows` x `cols` cells and `levels` pressure levels.
common::Result<ColumnVariables, std::string> check_column_variables(const ColumnLookups& looked_up, uint64_t rows,
                                                                    uint64_t cols, uint64_t levels);

}  // namespace velmora
