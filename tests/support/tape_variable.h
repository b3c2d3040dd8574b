// A tape variable read whole, as the tests of the tape reads look at one: looked up and checked as the
// frame looks it up (velmora::TapeVariable::look_up_needed), its first record read with scale and offset
// applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/tape.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"

namespace tovra_test {

struct TapeArray {
  std::vector<uint64_t> shape;  // leading time axis dropped
  std::vector<double> values;   // row-major, scale_factor/add_offset applied
};

inline common::Result<TapeArray, std::string> read_tape_variable(const netcdf::NetcdfFile& tape,
                                                                 std::string_view name) {
  ASSIGN_OR_RETURN(velmora::TapeVariable variable, velmora::TapeVariable::look_up_needed(tape, name));
  TapeArray out;
  ASSIGN_OR_RETURN(out.values, variable.read_all());
  out.shape = variable.shape();
  return out;
}

}  // namespace tovra_test
