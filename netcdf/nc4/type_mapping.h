// The one place where an HDF5 datatype becomes a NetCDF element type.
#pragma once

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace hdf5 {
struct Datatype;
class Dataset;
}  // namespace hdf5

namespace netcdf::nc4 {

// Enumerations reduce to their base integer type; strings of any form become String, never Char.
common::Result<NcType, NcError> nc_type_from_datatype(const hdf5::Datatype& datatype);

// The NetCDF type of a dataset's elements; a failure names the dataset.
common::Result<NcType, NcError> dataset_nc_type(const hdf5::Dataset& dataset);

}  // namespace netcdf::nc4
