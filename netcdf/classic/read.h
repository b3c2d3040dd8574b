// Classic variable reads: a selection resolved against the variable's dimensions, cut into the largest
// contiguous blocks it allows, read big-endian from the file bytes and converted to f64.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/classic/classic_file.h"
#include "netcdf/base/types.h"

namespace netcdf::classic {

struct ResolvedClassicAxis {
  bool is_slice = false;
  bool full = false;  // start 0, stop at the length, step 1
  uint64_t start = 0;  // or the position of an index
  uint64_t step = 1;
  uint64_t count = 0;
};

struct ResolvedClassicSelection {
  std::vector<ResolvedClassicAxis> axes;
  std::vector<uint64_t> shape;  // slice counts, index axes dropped
  uint64_t element_count = 1;
};

struct ClassicBlockPlan {
  std::vector<ResolvedClassicAxis> axes;
  std::vector<uint64_t> strides;  // row-major element strides
  size_t outer_axes = 0;          // leading axes walked one position at a time
  uint64_t block_elements = 1;    // elements of one contiguous block
  uint64_t block_bytes = 0;
  uint64_t element_size = 1;
};

// `numrecs` replaces the first length of a record variable; pass 0 otherwise.
common::Result<ResolvedClassicSelection, NcError> resolve_classic_selection(const NcVariable& variable,
                                                                            const Selection& selection,
                                                                            uint64_t numrecs);
std::vector<uint64_t> classic_result_shape(const std::vector<ResolvedClassicAxis>& axes);
common::Result<std::vector<uint64_t>, NcError> classic_strides(const std::vector<uint64_t>& lengths);
common::Result<ClassicBlockPlan, NcError> plan_contiguous_blocks(const std::vector<uint64_t>& lengths,
                                                                 const std::vector<ResolvedClassicAxis>& axes,
                                                                 uint64_t element_size);

// The variable as f64 values (`file` supplies the bytes, the record count and the record stride).
common::Result<ArrayF64, NcError> read_classic_variable_f64(const ClassicFile& file, const NcVariable& variable,
                                                            const Selection& selection);

// The same read appending its values to `values` (which keeps what it held); returns the result shape.
// A failure may leave part of the selection appended.
common::Result<std::vector<uint64_t>, NcError> append_classic_variable_f64(const ClassicFile& file,
                                                                           const NcVariable& variable,
                                                                           const Selection& selection,
                                                                           std::vector<double>& values);

// Every check of that read, in its order, with nothing decoded: the selection, the sizes and the place of
// every block in the file. Returns the shape the read would return.
common::Result<std::vector<uint64_t>, NcError> check_classic_variable_f64(const ClassicFile& file,
                                                                          const NcVariable& variable,
                                                                          const Selection& selection);

}  // namespace netcdf::classic
