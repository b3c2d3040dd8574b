#include "netcdf/nc4/read_f64.h"

#include "hdf5/dataset/dataset.h"
#include "hdf5/messages/datatype.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;

namespace {

template <typename T>
Result<common::ArrayF64, NetcdfError> read_as(const hdf5::Dataset& dataset, const common::Selection& selection) {
  auto wide = dataset.read_slice_parallel_as_f64<T>(selection);
  if (!wide) return err(NetcdfError::Hdf5Read(wide.error().message()));
  if (*wide) return std::move(**wide);
  auto r = dataset.read_slice_parallel<T>(selection);
  if (!r) return err(NetcdfError::Hdf5Read(r.error().message()));
  return widen_to_f64(std::move(r).value());
}

// The same into `out`, whose values it replaces.
template <typename T>
Result<std::vector<uint64_t>, NetcdfError> read_as_into(const hdf5::Dataset& dataset,
                                                        const common::Selection& selection, std::vector<double>& out) {
  auto wide = dataset.read_slice_parallel_as_f64_into<T>(selection, out);
  if (!wide) return err(NetcdfError::Hdf5Read(wide.error().message()));
  if (*wide) return std::move(**wide);
  auto r = dataset.read_slice_parallel<T>(selection);
  if (!r) return err(NetcdfError::Hdf5Read(r.error().message()));
  common::ArrayF64 array = widen_to_f64(std::move(r).value());
  std::vector<uint64_t> shape = array.shape();
  out = std::move(array).take_values();
  return shape;
}

// Calls read.template operator()<T>() with the dataset's numeric element type.
template <typename Read>
auto with_element_type(const hdf5::Dataset& dataset, Read&& read) -> decltype(read.template operator()<double>()) {
  const Datatype& t = dataset.datatype;
  if (const auto* f = t.as<Datatype::FloatingPoint>()) {
    if (f->size == 4) return read.template operator()<float>();
    if (f->size == 8) return read.template operator()<double>();
  } else if (const auto* f = t.as<Datatype::FixedPoint>()) {
    switch (f->size) {
      case 1: return f->is_signed ? read.template operator()<int8_t>() : read.template operator()<uint8_t>();
      case 2: return f->is_signed ? read.template operator()<int16_t>() : read.template operator()<uint16_t>();
      case 4: return f->is_signed ? read.template operator()<int32_t>() : read.template operator()<uint32_t>();
      case 8: return f->is_signed ? read.template operator()<int64_t>() : read.template operator()<uint64_t>();
      default: break;
    }
  }
  return err(NetcdfError::Hdf5Read(hdf5::Hdf5Error::TypeMismatch("numeric type", t.debug_text()).message()));
}

}  // namespace

Result<common::ArrayF64, NetcdfError> read_dataset_slab_f64(const hdf5::Dataset& dataset,
                                                            const common::Selection& selection) {
  return with_element_type(dataset, [&]<typename T>() { return read_as<T>(dataset, selection); });
}

Result<std::vector<uint64_t>, NetcdfError> read_dataset_slab_f64_into(const hdf5::Dataset& dataset,
                                                                      const common::Selection& selection,
                                                                      std::vector<double>& out) {
  return with_element_type(dataset, [&]<typename T>() { return read_as_into<T>(dataset, selection, out); });
}

}  // namespace netcdf::nc4
