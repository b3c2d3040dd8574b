// NcFile: inside the front, the opened file over the two back-ends, either a ClassicFile
// (netcdf/classic) or an Nc4File (netcdf/nc4), with the lookups and reads that work on either kind.
// NetcdfFile and its NetcdfVariable handles share one; callers use those and never include this header
// (tests, tools and harnesses that look at a back-end's state do). Immutable after opening apart from the
// netCDF-4 metadata once-cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"
#include "netcdf/classic/classic_file.h"
#include "netcdf/nc4/nc4_file.h"

namespace netcdf {

class NcFile {
 public:
  explicit NcFile(ClassicFile f) : format_(f.format), content_(std::move(f)) {}
  NcFile(std::unique_ptr<Nc4File> f, NcFormat format) : format_(format), content_(std::move(f)) {}

  NcFormat format() const { return format_; }
  const ClassicFile* classic() const { return std::get_if<ClassicFile>(&content_); }
  const Nc4File* nc4() const {
    auto p = std::get_if<std::unique_ptr<Nc4File>>(&content_);
    return p ? p->get() : nullptr;
  }

  // The variable at `path`, or VariableNotFound carrying the path as passed.
  common::Result<const NcVariable*, NcError> find_variable(std::string_view path) const;
  // The variable at `name` read as f64 into `out`, whose values it replaces (one buffer serves read after
  // read), a netCDF-4 one on the file's pool; returns the shape read. On a failure `out` holds no meaning.
  common::Result<std::vector<uint64_t>, NcError> read_variable_f64_parallel_into(std::string_view name,
                                                                               const Selection& selection,
                                                                               std::vector<double>& out) const;
  // A character variable as texts, one per row of its last dimension.
  common::Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const;
  // The root group alone: the classic root, or the netCDF-4 root group built on first use.
  common::Result<const NcGroup*, NcError> root_group() const;

 private:
  NcFormat format_;
  std::variant<ClassicFile, std::unique_ptr<Nc4File>> content_;
};

}  // namespace netcdf
