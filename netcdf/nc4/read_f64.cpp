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

}  // namespace

Result<common::ArrayF64, NetcdfError> read_dataset_slab_f64(const hdf5::Dataset& dataset,
                                                            const common::Selection& selection) {
  const Datatype& t = dataset.datatype;
  if (const auto* f = t.as<Datatype::FloatingPoint>()) {
    if (f->size == 4) return read_as<float>(dataset, selection);
    if (f->size == 8) return read_as<double>(dataset, selection);
  } else if (const auto* f = t.as<Datatype::FixedPoint>()) {
    switch (f->size) {
      case 1: return f->is_signed ? read_as<int8_t>(dataset, selection) : read_as<uint8_t>(dataset, selection);
      case 2: return f->is_signed ? read_as<int16_t>(dataset, selection) : read_as<uint16_t>(dataset, selection);
      case 4: return f->is_signed ? read_as<int32_t>(dataset, selection) : read_as<uint32_t>(dataset, selection);
      case 8: return f->is_signed ? read_as<int64_t>(dataset, selection) : read_as<uint64_t>(dataset, selection);
      default: break;
    }
  }
  return err(NetcdfError::Hdf5Read(hdf5::Hdf5Error::TypeMismatch("numeric type", t.debug_text()).message()));
}

}  // namespace netcdf::nc4
