#include "netcdf/netcdf_file.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/checked.h"
#include "hdf5/file/file.h"
#include "netcdf/nc_file.h"
#include "netcdf/read_plan.h"

namespace netcdf {

using common::err;
using common::Result;

NcFormat NetcdfFile::format() const { return file_->format(); }

NetcdfFile::NetcdfFile(std::string path, std::shared_ptr<const NcFile> file, std::shared_ptr<const DimensionOverrides> o)
    : path_(std::move(path)), file_(std::move(file)), overrides_(std::move(o)), plan_slot_(make_plan_slot()) {}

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
  const bool overridden = has_overridden_dimension(v.dimensions, *overrides_);
  std::vector<NcDimension> dims;
  dims.reserve(v.dimensions.size());
  for (const auto& d : v.dimensions) {
    auto r = resolve_dimension(d, *overrides_);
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
  // The variable's attributes live as long as the file's metadata: the handle keeps the file, not a copy.
  std::shared_ptr<const std::vector<NcAttribute>> attributes(file_, &v.attributes);
  return std::optional<NetcdfVariable>(NetcdfVariable(std::string(name), std::move(dims), std::move(attributes),
                                                      file_, hdf5_, overridden, v.dtype.discriminant(), plan_slot_));
}

Result<std::vector<NcAttribute>, NetcdfError> NetcdfFile::global_attributes() const {
  auto root = file_->root_group();
  if (!root) return err(NetcdfError::NetcdfRead(std::move(root).error()));
  return root.value()->attributes;
}

std::optional<NcAttribute> NetcdfFile::global_attribute(std::string_view name) const {
  auto attrs = global_attributes();
  if (!attrs) return std::nullopt;
  for (auto& a : attrs.value()) {
    if (a.name == name) return std::move(a);
  }
  return std::nullopt;
}

Result<std::vector<std::string>, NetcdfError> NetcdfFile::read_strings(std::string_view name) const {
  auto r = file_->read_strings(name);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  return std::move(r).value();
}

bool has_overridden_dimension(const std::vector<NcDimension>& dimensions, const DimensionOverrides& overrides) {
  if (overrides.empty()) return false;
  for (const auto& d : dimensions) {
    if (overrides.count(d.name)) return true;
  }
  return false;
}

namespace {

uint8_t candidate_class(std::string_view var_name, std::string_view dim) {
  if (var_name == dim) return 0;
  const std::string lower = common::ascii_lowercase(var_name);
  for (std::string_view t : {"time", "times", "xtime", "valid_time", "forecast_time"}) {
    if (lower == t) return 1;
  }
  return 2;
}

}  // namespace

std::vector<UnlimitedCandidate> unlimited_candidates(const NcGroup& group, std::string_view name) {
  std::vector<UnlimitedCandidate> out;
  for (const auto& v : group.variables) {
    size_t axis = v.dimensions.size();
    for (size_t i = 0; i < v.dimensions.size(); ++i) {
      if (v.dimensions[i].name == name) {
        axis = i;
        break;
      }
    }
    if (axis == v.dimensions.size()) continue;
    uint64_t cells = 1;
    bool overflow = false;
    for (size_t i = 0; i < v.dimensions.size() && !overflow; ++i) {
      if (i == axis) continue;
      const uint64_t len = v.dimensions[i].len == 0 ? 1 : v.dimensions[i].len;
      auto m = common::checked_mul(cells, len);
      if (!m) overflow = true;
      else cells = *m;
    }
    if (overflow) continue;
    out.push_back(UnlimitedCandidate{cells, axis, candidate_class(v.name, name), &v});
  }
  std::stable_sort(out.begin(), out.end(), [](const UnlimitedCandidate& a, const UnlimitedCandidate& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.other_cells < b.other_cells;
  });
  return out;
}

DimensionOverrides resolve_unlimited_dimensions(const NcGroup& root, const DatasetExtents& extents) {
  DimensionOverrides map;
  if (!extents) return map;
  std::vector<std::string> zero;
  for (const auto& d : root.dimensions) {
    if (d.len == 0) zero.push_back(d.name);
  }
  for (const auto& name : zero) {
    const auto candidates = unlimited_candidates(root, name);
    bool keyed = false;
    bool failed = false;
    uint8_t key_cls = 0;
    uint64_t key_cells = 0;
    std::vector<uint64_t> sizes;
    for (const auto& c : candidates) {
      if (keyed && (c.cls != key_cls || c.other_cells != key_cells)) break;
      auto dims = extents(c.variable->name);
      if (!dims) continue;
      if (dims->size() != c.variable->dimensions.size() || !common::checked_product(*dims)) {
        failed = true;
        break;
      }
      // A dataset without a record along the dimension (a dimension scale written with length 0 beside
      // variables that hold records) says nothing about the record count, as for the netCDF library,
      // which takes the length from the variables that hold records.
      if ((*dims)[c.axis] == 0) continue;
      if (!keyed) {
        keyed = true;
        key_cls = c.cls;
        key_cells = c.other_cells;
      }
      sizes.push_back((*dims)[c.axis]);
    }
    if (failed || sizes.empty() || sizes.front() == 0) continue;
    if (std::all_of(sizes.begin(), sizes.end(), [&](uint64_t s) { return s == sizes.front(); })) {
      map[name] = sizes.front();
    }
  }
  return map;
}

}  // namespace netcdf
