// ClassicFile: a parsed classic file (CDF-1, CDF-2 or CDF-5), the classic back-end's whole state: the
// header's metadata tree, the file's bytes and the record count. Parsed by parse_classic_header
// (classic/header.h); read by classic/read.cpp and classic/strings.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"
#include "netcdf/classic/file_bytes.h"

namespace netcdf {

using common::ArrayF64;
using common::AxisSelection;
using common::Selection;

struct ClassicFile {
  NcGroup root;                                     // "/", no subgroups
  std::shared_ptr<const classic::FileBytes> data;  // the whole file, read on demand
  uint64_t numrecs = 0;                             // record count from the header (streaming -> 0)
  bool streaming_numrecs = false;                   // the header held the streaming value (all ones)
  NcFormat format = NcFormat::Classic;

  // Distance in bytes between consecutive records of the file's record variables.
  common::Result<uint64_t, NcError> record_size() const;
  common::Result<ArrayF64, NcError> read_variable_f64(std::string_view name, const Selection& selection) const;
  common::Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const;
  // read_variable_f64 appending to `values` instead of making an array; returns the selection's shape.
  common::Result<std::vector<uint64_t>, NcError> append_variable_f64(std::string_view name, const Selection& selection,
                                                                     std::vector<double>& values) const;
  // The checks of that read without decoding anything; returns the shape it would return.
  common::Result<std::vector<uint64_t>, NcError> check_variable_f64(std::string_view name,
                                                                    const Selection& selection) const;
};

}  // namespace netcdf
