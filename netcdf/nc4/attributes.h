// NetCDF attributes of a netCDF-4 group or variable: the HDF5 attributes of the object without the
// dimension-scale and netCDF-4 bookkeeping ones, each decoded by its HDF5 datatype.
#pragma once

#include <span>
#include <string>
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

// An object's NetCDF attributes. An attribute whose type has no NetCDF form (a compound, an enum, a 2-byte
// float, a committed type...) is left out of the list and said in `fault`: only a read that asks for the
// object's attributes fails with it, so that an attribute nothing reads does not make the file unreadable.
struct ConvertedAttributes {
  std::vector<NcAttribute> attributes;
  std::string fault;  // the first attribute left out, as its error text; empty when none was
};

// Converts the attributes in order, leaving out the hidden ones. `file` resolves the global-heap
// references of variable-length string arrays; `owner` names the object in the fault text ("T2", "the
// root group"). An attribute whose value cannot be decoded ends the conversion.
common::Result<ConvertedAttributes, NcError> convert_attributes(std::span<const hdf5::ResolvedAttribute> attributes,
                                                                const hdf5::Hdf5File& file, std::string_view owner);

// The group's attributes, listed through the HDF5 reader and converted.
common::Result<ConvertedAttributes, NcError> read_object_attributes(const hdf5::Group& group, std::string_view owner);

}  // namespace netcdf::nc4
