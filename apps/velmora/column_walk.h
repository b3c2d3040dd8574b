// The one walk up the columns of a frame: the cloud condensate path, the levels below 250 hPa and the
// 250 hPa wind, read as the column reads say (column_reads.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/velmora/column_reads.h"
#include "common/result.h"

namespace velmora {

// What the walk yields of the columns.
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

}  // namespace velmora
