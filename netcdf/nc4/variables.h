// NetCDF variables of a netCDF-4 group: every dataset that is not a dimension-only scale, with its type,
// its dimensions resolved from "DIMENSION_LIST" through the scale map, its attributes and size figures.
// Each axis's DIMENSION_LIST element is resolved with hdf5::VlenElement, and its first
// hdf5::object_references entry looked up in the ScaleMap.
#pragma once

#include <span>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/nc4/dimension_scales.h"
#include "netcdf/base/types.h"

namespace hdf5 {
class Dataset;
class Hdf5File;
}  // namespace hdf5

namespace netcdf::nc4 {

// `scales` and `dimids` are the group's own entries over the inherited ones.
common::Result<std::vector<NcVariable>, NcError> read_nc4_variables(std::span<const hdf5::Dataset> datasets,
                                                                   const hdf5::Hdf5File& file,
                                                                   const ScaleMap& scales, const DimidMap& dimids);

}  // namespace netcdf::nc4
