#include "netcdf/nc_file.h"

#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "netcdf/nc4/group_tree.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc4/strings.h"
#include "netcdf/nc4/type_mapping.h"

namespace netcdf {

using common::err;
using common::Result;

namespace {

// The typed read of a netCDF-4 variable, sequential or spread over the worker pool.
template <typename T>
Result<ArrayF64, NcError> read_typed(const hdf5::Dataset& d, const Selection& selection, bool parallel) {
  if (parallel) {
    auto wide = d.read_slice_parallel_as_f64<T>(selection);
    if (!wide) return err(NcError::Hdf5(std::move(wide).error()));
    if (*wide) return std::move(**wide);
  }
  auto r = parallel ? d.read_slice_parallel<T>(selection) : d.read_slice<T>(selection);
  if (!r) return err(NcError::Hdf5(std::move(r).error()));
  return nc4::widen_to_f64(std::move(r).value());
}

// The typed read into `out`, whose values it replaces: widened as the rows are copied where that is the
// whole read, else read typed and widened after, as read_typed does.
template <typename T>
Result<std::vector<uint64_t>, NcError> read_typed_into(const hdf5::Dataset& d, const Selection& selection,
                                                       std::vector<double>& out) {
  auto wide = d.read_slice_parallel_as_f64_into<T>(selection, out);
  if (!wide) return err(NcError::Hdf5(std::move(wide).error()));
  if (*wide) return std::move(**wide);
  auto r = d.read_slice_parallel<T>(selection);
  if (!r) return err(NcError::Hdf5(std::move(r).error()));
  ArrayF64 array = nc4::widen_to_f64(std::move(r).value());
  std::vector<uint64_t> shape = array.shape();
  out = std::move(array).take_values();
  return shape;
}

// Opens the netCDF-4 variable at `name` and calls read.template operator()<T>(dataset) with its element type.
template <typename Read>
auto read_nc4_typed(const Nc4File& nc4, std::string_view name, Read&& read)
    -> decltype(read.template operator()<double>(std::declval<const hdf5::Dataset&>())) {
  std::string_view path = name;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return err(NcError::VariableNotFound(std::string(name)));
  auto opened = hdf5::open_dataset(nc4.hdf5, std::string(path));
  if (!opened) return err(NcError::Hdf5(std::move(opened).error()));
  const hdf5::Dataset& d = opened.value();
  ASSIGN_OR_RETURN(NcType type, nc4::dataset_nc_type(d));
  switch (type.kind()) {
    case NcType::Kind::Byte: return read.template operator()<int8_t>(d);
    case NcType::Kind::UByte: return read.template operator()<uint8_t>(d);
    case NcType::Kind::Short: return read.template operator()<int16_t>(d);
    case NcType::Kind::UShort: return read.template operator()<uint16_t>(d);
    case NcType::Kind::Int: return read.template operator()<int32_t>(d);
    case NcType::Kind::UInt: return read.template operator()<uint32_t>(d);
    case NcType::Kind::Int64: return read.template operator()<int64_t>(d);
    case NcType::Kind::UInt64: return read.template operator()<uint64_t>(d);
    case NcType::Kind::Float: return read.template operator()<float>(d);
    case NcType::Kind::Double: return read.template operator()<double>(d);
    default: return err(NcError::TypeMismatch("numeric type", type.debug()));
  }
}

Result<ArrayF64, NcError> read_nc4_variable_f64(const Nc4File& nc4, std::string_view name, const Selection& selection,
                                                bool parallel) {
  return read_nc4_typed(nc4, name, [&]<typename T>(const hdf5::Dataset& d) -> Result<ArrayF64, NcError> {
    return read_typed<T>(d, selection, parallel);
  });
}

}  // namespace

Result<const NcVariable*, NcError> NcFile::find_variable(std::string_view path) const {
  if (const ClassicFile* c = classic()) {
    if (const NcVariable* v = c->root.find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }
  ASSIGN_OR_RETURN(const NcGroup* tree, nc4::group_tree(*nc4()));
  if (const NcVariable* v = tree->find_variable_by_path(path)) return v;
  return err(NcError::VariableNotFound(std::string(path)));
}

Result<ArrayF64, NcError> NcFile::read_variable_f64(std::string_view name, const Selection& selection) const {
  if (const ClassicFile* c = classic()) return c->read_variable_f64(name, selection);
  return read_nc4_variable_f64(*nc4(), name, selection, false);
}

Result<ArrayF64, NcError> NcFile::read_variable_f64_parallel(std::string_view name,
                                                             const Selection& selection) const {
  // Classic reads are sequential by nature; only the netCDF-4 branch differs.
  if (const ClassicFile* c = classic()) return c->read_variable_f64(name, selection);
  return read_nc4_variable_f64(*nc4(), name, selection, true);
}

Result<std::vector<uint64_t>, NcError> NcFile::read_variable_f64_parallel_into(std::string_view name,
                                                                            const Selection& selection,
                                                                            std::vector<double>& out) const {
  if (const ClassicFile* c = classic()) {
    ASSIGN_OR_RETURN(ArrayF64 array, c->read_variable_f64(name, selection));
    std::vector<uint64_t> shape = array.shape();
    out = std::move(array).take_values();
    return shape;
  }
  return read_nc4_typed(*nc4(), name, [&]<typename T>(const hdf5::Dataset& d) -> Result<std::vector<uint64_t>, NcError> {
    return read_typed_into<T>(d, selection, out);
  });
}

Result<const NcGroup*, NcError> NcFile::root_group() const {
  if (const ClassicFile* c = classic()) return &c->root;
  return nc4::root_group(*nc4());
}

Result<std::vector<std::string>, NcError> NcFile::read_strings(std::string_view name) const {
  if (const ClassicFile* c = classic()) return c->read_strings(name);
  return nc4::read_nc4_strings(nc4()->hdf5, name);
}

}  // namespace netcdf
