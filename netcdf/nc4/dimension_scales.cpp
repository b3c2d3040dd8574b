/*
 * Turns the datasets of one group into its NetCDF dimensions. read_dimension_scales picks the
 * datasets whose CLASS marks them as scales, gathers name, length and id of each into a
 * DimensionScale, sorts these by id, and only then fills the ordered list and the two lookup maps.
 * merge_inherited_dimensions afterwards adds the dimensions of the enclosing groups to that list.
 * An attribute that is present but unreadable fails the whole group, while an absent one has a
 * fallback.
 */
#include "netcdf/nc4/dimension_scales.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "hdf5/hdf5.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;

namespace {

struct DimensionScale {
  std::optional<int32_t> dimid;
  NcDimension dimension;
  uint64_t address = 0;
};

}  // namespace

std::optional<hdf5::ResolvedAttribute> find_attribute(const hdf5::Dataset& dataset, std::string_view name) {
  for (const hdf5::Attribute& a : dataset.attributes()) {
    if (a.name == name) return dataset.resolve_attribute(a);
  }
  return std::nullopt;
}

std::string_view own_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_unlimited_size(uint64_t max_size, uint8_t length_size) {
  if (max_size == std::numeric_limits<uint64_t>::max()) return true;
  // The width test comes first because a shift by 64 bits would be undefined. With 4-byte lengths
  // the value compared is 2^32 - 1 = 4294967295.
  return length_size < 8 && max_size == (uint64_t{1} << (8 * length_size)) - 1;
}

Result<GroupDimensions, NcError> read_dimension_scales(std::span<const hdf5::Dataset> datasets) {
  std::vector<DimensionScale> scales;
  for (const hdf5::Dataset& d : datasets) {
    auto cls = find_attribute(d, "CLASS");
    if (!cls) continue;
    auto text = hdf5::read_string(*cls);
    if (!text) {
      return err(NcError::InvalidData(
          fmt::format("dataset '{}' has unreadable CLASS attribute: {}", d.path(), text.error().message())));
    }
    if (text.value() != "DIMENSION_SCALE") continue;

    DimensionScale s;
    s.dimension.name = std::string(own_name(d.path()));
    if (auto name = find_attribute(d, "NAME")) {
      auto n = hdf5::read_string(*name);
      if (!n) {
        return err(NcError::InvalidData(
            fmt::format("dimension scale '{}' has unreadable NAME attribute: {}", d.path(), n.error().message())));
      }
      // Only the start is compared, so text after the marker does not matter; such a scale keeps
      // the last part of its path as its name.
      if (!n.value().starts_with(kDimensionOnlyMarker)) s.dimension.name = std::move(n).value();
    }
    const auto& space = d.dataspace();
    // A scalar dataset has no axis to measure and gives length 0.
    s.dimension.len = space.dims.empty() ? 0 : space.dims[0];
    s.dimension.is_unlimited = d.unlimited_axis(0);
    if (auto id = find_attribute(d, "_Netcdf4Dimid")) {
      auto v = hdf5::decode_i32(std::span<const uint8_t>(id->data), id->datatype);
      if (!v) {
        return err(NcError::InvalidData(fmt::format("dimension scale '{}' has unreadable _Netcdf4Dimid attribute: {}",
                                                    d.path(), v.error().message())));
      }
      s.dimid = v.value();
    }
    s.address = d.address();
    scales.push_back(std::move(s));
  }

  // Keys are 64-bit so that a scale without an id sorts after even the largest 32-bit id. Ids 2,
  // none, 0 become 0, 2, none; the stable sort leaves ties in listing order.
  std::stable_sort(scales.begin(), scales.end(), [](const DimensionScale& a, const DimensionScale& b) {
    const int64_t ka = a.dimid ? *a.dimid : std::numeric_limits<int64_t>::max();
    const int64_t kb = b.dimid ? *b.dimid : std::numeric_limits<int64_t>::max();
    return ka < kb;
  });
  GroupDimensions out;
  out.dimensions.reserve(scales.size());
  for (const DimensionScale& s : scales) {
    // When an address or id occurs twice, the later scale in sorted order wins in the map, but the
    // list keeps both.
    out.scales.insert_or_assign(s.address, s.dimension);
    if (s.dimid) out.dimids.insert_or_assign(*s.dimid, s.dimension);
    out.dimensions.push_back(s.dimension);
  }
  return out;
}

std::vector<NcDimension> merge_inherited_dimensions(std::span<const NcDimension> own,
                                                    std::span<const NcDimension> inherited) {
  std::vector<NcDimension> out(own.begin(), own.end());
  for (const NcDimension& d : inherited) {
    const bool shadowed =
        std::any_of(own.begin(), own.end(), [&](const NcDimension& o) { return o.name == d.name; });
    if (!shadowed) out.push_back(d);
  }
  return out;
}

}  // namespace netcdf::nc4
