// NetCDF attributes of a netCDF-4 group or variable: the HDF5 attributes of the object without the
// dimension-scale and netCDF-4 bookkeeping ones, each decoded by its HDF5 datatype.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace hdf5 {
class Hdf5File;
struct Group;
struct ResolvedAttribute;
}  // namespace hdf5

namespace netcdf::nc4 {

// One of the eight bookkeeping names ("NAME", "CLASS", "DIMENSION_LIST", "_Netcdf4Dimid", ...), compared
// byte for byte.
bool is_hidden_attribute(std::string_view name);

// Converts the attributes in order, leaving out the hidden ones. `file` resolves the global-heap
// references of variable-length string arrays. The first attribute that fails ends the conversion.
common::Result<std::vector<NcAttribute>, NcError> convert_attributes(
    std::span<const hdf5::ResolvedAttribute> attributes, const hdf5::Hdf5File& file);

// The group's attributes, listed through the HDF5 reader and converted.
common::Result<std::vector<NcAttribute>, NcError> read_object_attributes(const hdf5::Group& group);

}  // namespace netcdf::nc4
