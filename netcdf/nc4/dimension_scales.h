// Dimensions of a netCDF-4 group: its dimension-scale datasets ("CLASS" = "DIMENSION_SCALE"), in
// netCDF-4 definition order, and the map from scale address to dimension that variables resolve their
// "DIMENSION_LIST" references through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace hdf5 {
class Dataset;
struct Attribute;
struct ResolvedAttribute;
}  // namespace hdf5

namespace netcdf::nc4 {

// Object header address of a scale dataset -> its dimension.
using ScaleMap = std::unordered_map<uint64_t, NcDimension>;
// "_Netcdf4Dimid" -> dimension, for the coordinate variables that name their other axes by id only.
using DimidMap = std::unordered_map<int32_t, NcDimension>;

struct GroupDimensions {
  std::vector<NcDimension> dimensions;  // definition order
  ScaleMap scales;
  DimidMap dimids;
};

// The text netCDF-C puts in "NAME" of a scale that is a dimension only, without a variable.
inline constexpr std::string_view kDimensionOnlyMarker = "This is a netCDF dimension but not a netCDF variable";

// The first attribute of exactly that name, its variable-length string resolved; nothing when absent.
std::optional<hdf5::ResolvedAttribute> find_attribute(const hdf5::Dataset& dataset, std::string_view name);

// The part of a path after its last "/".
std::string_view own_name(std::string_view path);

// Whether a maximum size stands for "unlimited": all ones in 8 bytes, or in the file's own width of
// lengths, which files with 2- or 4-byte lengths store unwidened.
bool is_unlimited_size(uint64_t max_size, uint8_t length_size);

common::Result<GroupDimensions, NcError> read_dimension_scales(std::span<const hdf5::Dataset> datasets);

// The group's own dimensions, then the inherited ones whose names no own dimension has.
std::vector<NcDimension> merge_inherited_dimensions(std::span<const NcDimension> own,
                                                    std::span<const NcDimension> inherited);

}  // namespace netcdf::nc4
