#include "netcdf/netcdf_file.h"

#include "hdf5/hdf5.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/unlimited_dimensions.h"
#include "netcdf/detail/variable_source.h"
#include "netcdf/nc_file.h"

namespace netcdf {

using common::err;
using common::Result;

NcFormat NetcdfFile::format() const { return file_->format(); }

NetcdfFile::NetcdfFile(std::string path, std::shared_ptr<const NcFile> file, std::shared_ptr<const DimensionOverrides> o)
    : path_(std::move(path)), file_(std::move(file)), overrides_(std::move(o)), plan_slot_(detail::make_plan_slot()) {}

std::optional<NetcdfVariable> NetcdfFile::variable(std::string_view name) const {
  auto found = lookup(name);
  if (!found) return std::nullopt;
  return std::move(found).value();
}

Result<std::optional<NetcdfVariable>, NetcdfError> NetcdfFile::lookup(std::string_view name) const {
  auto found = file_->find_variable(name);
  if (!found) {
    if (found.error().kind() == NcError::Kind::VariableNotFound) return std::optional<NetcdfVariable>();
    return err(NetcdfError::NetcdfRead(std::move(found).error()));
  }
  const NcVariable& v = *found.value();
  const bool overridden = detail::has_overridden_dimension(v.dimensions, *overrides_);
  std::vector<NcDimension> dims;
  dims.reserve(v.dimensions.size());
  for (const auto& d : v.dimensions) {
    auto r = detail::resolve_dimension(d, *overrides_);
    if (!r) {
      const ClassicFile* classic = file_->classic();
      if (classic && classic->streaming_numrecs && d.is_unlimited) {
        const uint64_t streaming = classic->format == NcFormat::Cdf5 ? UINT64_MAX : 0xFFFFFFFFu;
        return err(NetcdfError::StreamingRecordCount(d.name, streaming));
      }
      return err(std::move(r).error());
    }
    dims.push_back(std::move(r).value());
  }
  // The variable's record lives as long as the file's metadata: the handle keeps the file, not a copy.
  std::shared_ptr<const NcVariable> record(file_, &v);
  return std::optional<NetcdfVariable>(NetcdfVariable(std::string(name), std::move(dims), std::move(record),
                                                      file_, std::make_shared<const detail::VariableSource>(
                                                                 detail::resolve_variable_source(*file_, hdf5_, name, overridden)),
                                                      overridden, v.dtype.discriminant(), plan_slot_));
}

Result<std::vector<NcAttribute>, NetcdfError> NetcdfFile::global_attributes() const {
  auto root = file_->root_group();
  if (!root) return err(NetcdfError::NetcdfRead(std::move(root).error()));
  if (!root.value()->attributes_fault.empty()) {
    return err(NetcdfError::NetcdfRead(NcError::InvalidData(root.value()->attributes_fault)));
  }
  return root.value()->attributes;
}

Result<std::vector<std::string>, NetcdfError> NetcdfFile::read_strings(std::string_view name) const {
  auto r = file_->read_strings(name);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  return std::move(r).value();
}

}  // namespace netcdf
