#include "netcdf/nc4/variables.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/checked.h"
#include "hdf5/hdf5.h"
#include "netcdf/nc4/attributes.h"
#include "netcdf/nc4/type_mapping.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;

namespace {

NcError invalid(std::string text) { return NcError::InvalidData(std::move(text)); }

// The scale address that element `axis` of a "DIMENSION_LIST" value names: a variable-length sequence of
// object references in the global heap, whose first reference is the axis's scale.
Result<uint64_t, NcError> dimension_list_address(const hdf5::Dataset& d, std::span<const uint8_t> list, size_t axis,
                                                 const hdf5::Hdf5File& file) {
  const size_t element = static_cast<size_t>(hdf5::VlenElement::stored_size(file));
  // The caller checked that all elements are in `list`.
  const auto stored = hdf5::VlenElement::parse(list.subspan(axis * element, element), file);
  if (!stored) return err(invalid(fmt::format("dataset '{}' has truncated DIMENSION_LIST metadata", d.path())));
  if (stored->length() == 0 || !stored->has_collection()) {
    return err(invalid(fmt::format("dataset '{}' has an unresolved DIMENSION_LIST reference", d.path())));
  }
  auto value = stored->resolve();
  if (!value) {
    return err(invalid(
        fmt::format("dataset '{}' has unreadable DIMENSION_LIST heap object: {}", d.path(), value.error().message())));
  }
  if (!value->found()) {
    return err(invalid(fmt::format("dataset '{}' references missing DIMENSION_LIST heap object {}", d.path(),
                                   stored->object_index())));
  }
  // Only the first reference names the scale.
  const std::vector<uint64_t> refs = hdf5::object_references(value->object(), file);
  if (refs.empty()) return err(invalid(fmt::format("dataset '{}' has empty DIMENSION_LIST references", d.path())));
  return refs.front();
}

// Dimensions of a coordinate variable stored as its own scale (netCDF-C's x(x)), which carries no
// "DIMENSION_LIST": its first axis is the scale itself, the others are named by "_Netcdf4Coordinates".
std::optional<std::vector<NcDimension>> coordinate_dimensions(const hdf5::Dataset& d, const ScaleMap& scales,
                                                              const DimidMap& dimids) {
  const size_t rank = d.dataspace().dims.size();
  auto self = scales.find(d.address());
  if (self == scales.end()) return std::nullopt;
  std::vector<NcDimension> dims{self->second};
  if (rank == 1) return dims;
  auto coords = find_attribute(d, "_Netcdf4Coordinates");
  if (!coords) return std::nullopt;
  for (size_t i = 1; i < rank; ++i) {
    if (coords->data.size() < (i + 1) * 4) return std::nullopt;
    auto id = hdf5::decode_i32(std::span<const uint8_t>(coords->data).subspan(i * 4, 4), coords->datatype);
    if (!id) return std::nullopt;
    auto it = dimids.find(id.value());
    if (it == dimids.end()) return std::nullopt;
    dims.push_back(it->second);
  }
  return dims;
}

Result<uint64_t, NcError> checked_mul(uint64_t a, uint64_t b, const char* label) {
  auto r = common::checked_mul(a, b);
  if (!r) return err(invalid(fmt::format("{} exceeds u64 capacity", label)));
  return *r;
}

Result<NcVariable, NcError> read_variable(const hdf5::Dataset& d, const hdf5::Hdf5File& file,
                                          const ScaleMap& scales, const DimidMap& dimids, bool is_scale) {
  NcVariable v;
  auto dtype = nc_type_from_datatype(d.datatype());
  if (!dtype) {
    return err(invalid(fmt::format("dataset '{}' uses unsupported NetCDF-4 type: {}", d.path(), dtype.error().message())));
  }
  v.dtype = std::move(dtype).value();

  const std::vector<uint64_t>& sizes = d.dataspace().dims;
  const size_t rank = sizes.size();
  auto list = find_attribute(d, "DIMENSION_LIST");
  if (rank == 0) {
    // A scalar variable has no dimension to list; netCDF-C writes no "DIMENSION_LIST" on it.
  } else if (!list) {
    auto coords = is_scale ? coordinate_dimensions(d, scales, dimids) : std::nullopt;
    if (!coords) return err(invalid(fmt::format("dataset '{}' is missing required DIMENSION_LIST metadata", d.path())));
    v.dimensions = std::move(*coords);
  } else {
    const std::span<const uint8_t> bytes(list->data);
    if (bytes.empty()) return err(invalid(fmt::format("dataset '{}' has empty DIMENSION_LIST metadata", d.path())));
    // rank <= 255 (the dataspace stores it in one byte), so this product cannot wrap.
    if (bytes.size() < rank * hdf5::VlenElement::stored_size(file)) {
      return err(invalid(fmt::format("dataset '{}' has truncated DIMENSION_LIST metadata", d.path())));
    }
    std::vector<uint64_t> addresses;
    addresses.reserve(rank);
    for (size_t axis = 0; axis < rank; ++axis) {
      ASSIGN_OR_RETURN(uint64_t a, dimension_list_address(d, bytes, axis, file));
      addresses.push_back(a);
    }
    v.dimensions.reserve(rank);
    for (uint64_t a : addresses) {
      auto it = scales.find(a);
      if (it == scales.end()) {
        return err(invalid(fmt::format("dataset '{}' references unknown dimension scale address {:#x}", d.path(), a)));
      }
      v.dimensions.push_back(it->second);
    }
  }

  if (const auto& max = d.dataspace().max_dims) {
    for (size_t i = 0; i < v.dimensions.size() && i < max->size(); ++i) {
      if (is_unlimited_size((*max)[i], file.length_size())) v.dimensions[i].is_unlimited = true;
    }
  }
  for (const NcDimension& dim : v.dimensions) v.is_record = v.is_record || dim.is_unlimited;

  const uint64_t s = v.dtype.size();
  uint64_t count = 1;
  for (uint64_t n : sizes) {
    ASSIGN_OR_RETURN(count, checked_mul(count, n, "NetCDF-4 variable element count"));
  }
  ASSIGN_OR_RETURN(v.data_size, checked_mul(count, s, "NetCDF-4 variable size in bytes"));
  uint64_t record = 1;
  if (v.is_record && rank >= 2) {
    for (size_t i = 1; i < rank; ++i) {
      ASSIGN_OR_RETURN(record, checked_mul(record, sizes[i], "NetCDF-4 record element count"));
    }
  }
  ASSIGN_OR_RETURN(v.record_size, checked_mul(record, s, "NetCDF-4 record size in bytes"));

  std::vector<hdf5::ResolvedAttribute> resolved;
  resolved.reserve(d.attributes().size());
  for (const hdf5::Attribute& a : d.attributes()) resolved.push_back(hdf5::resolve_vlen_string(a, file));
  v.name = std::string(own_name(d.path()));
  ASSIGN_OR_RETURN(ConvertedAttributes attributes, convert_attributes(resolved, file, v.name));
  v.attributes = std::move(attributes.attributes);
  v.attributes_fault = std::move(attributes.fault);
  v.data_offset = d.address();
  return v;
}

// The variable of one dataset, or nothing for a scale that is a dimension only.
Result<std::optional<NcVariable>, NcError> dataset_variable(const hdf5::Dataset& d, const hdf5::Hdf5File& file,
                                                            const ScaleMap& scales, const DimidMap& dimids) {
  bool is_scale = false;
  if (auto cls = find_attribute(d, "CLASS")) {
    auto text = hdf5::read_string(*cls);
    if (!text) {
      return err(invalid(
          fmt::format("dataset '{}' has unreadable CLASS attribute: {}", d.path(), text.error().message())));
    }
    is_scale = text.value() == "DIMENSION_SCALE";
  }
  if (is_scale) {
    // Only the scales netCDF-C marks as dimensions without a variable stay out of the variables; any
    // other scale is a coordinate variable with data and attributes of its own.
    auto name = find_attribute(d, "NAME");
    if (name) {
      auto n = hdf5::read_string(*name);
      if (n && n.value().starts_with(kDimensionOnlyMarker)) return std::optional<NcVariable>();
    }
  }
  ASSIGN_OR_RETURN(NcVariable v, read_variable(d, file, scales, dimids, is_scale));
  return std::optional<NcVariable>(std::move(v));
}

// From this many datasets on, their variables are built on the worker pool; each depends on its own
// dataset alone (and on caches that give every caller the same), and the first failure in dataset order
// is the one returned, as in a walk that stops there.
constexpr size_t kParallelVariables = 64;

}  // namespace

Result<std::vector<NcVariable>, NcError> read_nc4_variables(std::span<const hdf5::Dataset> datasets,
                                                           const hdf5::Hdf5File& file, const ScaleMap& scales,
                                                           const DimidMap& dimids) {
  std::vector<NcVariable> out;
  if (datasets.size() < kParallelVariables) {
    for (const hdf5::Dataset& d : datasets) {
      ASSIGN_OR_RETURN(std::optional<NcVariable> v, dataset_variable(d, file, scales, dimids));
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::optional<Result<std::optional<NcVariable>, NcError>>> built(datasets.size());
  auto build_one = [&](size_t i) -> hdf5::Result<void> {
    built[i].emplace(dataset_variable(datasets[i], file, scales, dimids));
    return {};
  };
  auto ran = hdf5::WorkerPool::shared().parallel_for_helped(datasets.size(), build_one);
  if (!ran) return err(NcError::Hdf5(std::move(ran).error()));
  out.reserve(datasets.size());
  for (auto& b : built) {
    if (!b->ok()) return err(std::move(*b).error());
    std::optional<NcVariable> v = std::move(*b).value();
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace netcdf::nc4
