#include "netcdf/nc4/read_f64.h"

#include <type_traits>
#include <utility>

#include "hdf5/hdf5.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;
using hdf5::Hdf5Error;

namespace {

// Calls read.template operator()<T>() with the element type of `kind`, one of the ten numeric kinds.
template <typename Read>
auto with_element_type(NumericKind kind, Read&& read) -> decltype(read.template operator()<double>()) {
  switch (kind) {
    case NcType::Kind::Byte: return read.template operator()<int8_t>();
    case NcType::Kind::UByte: return read.template operator()<uint8_t>();
    case NcType::Kind::Short: return read.template operator()<int16_t>();
    case NcType::Kind::UShort: return read.template operator()<uint16_t>();
    case NcType::Kind::Int: return read.template operator()<int32_t>();
    case NcType::Kind::UInt: return read.template operator()<uint32_t>();
    case NcType::Kind::Int64: return read.template operator()<int64_t>();
    case NcType::Kind::UInt64: return read.template operator()<uint64_t>();
    case NcType::Kind::Float: return read.template operator()<float>();
    default: return read.template operator()<double>();
  }
}

// The typed read, widened after the rows are copied where the copy could not widen them itself.
template <typename T>
Result<std::vector<uint64_t>, Hdf5Error> read_typed_into(const hdf5::Dataset& d, const common::Selection& selection,
                                                         std::vector<double>& out, hdf5::WorkerPool* pool) {
  if (pool != nullptr) {
    ASSIGN_OR_RETURN(auto wide, d.read_slice_parallel_as_f64_into<T>(selection, out, *pool));
    if (wide) return std::move(*wide);
  }
  ASSIGN_OR_RETURN(common::NdArray<T> typed, pool ? d.read_slice_parallel<T>(selection, *pool) : d.read_slice<T>(selection));
  std::vector<uint64_t> shape = typed.shape();
  common::widen_values_into(std::move(typed), out);
  return shape;
}

}  // namespace

std::optional<NumericKind> numeric_kind(const Datatype& t) {
  if (const auto* f = t.as<Datatype::FloatingPoint>()) {
    if (f->size == 4) return NcType::Kind::Float;
    if (f->size == 8) return NcType::Kind::Double;
  } else if (const auto* f = t.as<Datatype::FixedPoint>()) {
    switch (f->size) {
      case 1: return f->is_signed ? NcType::Kind::Byte : NcType::Kind::UByte;
      case 2: return f->is_signed ? NcType::Kind::Short : NcType::Kind::UShort;
      case 4: return f->is_signed ? NcType::Kind::Int : NcType::Kind::UInt;
      case 8: return f->is_signed ? NcType::Kind::Int64 : NcType::Kind::UInt64;
      default: break;
    }
  }
  return std::nullopt;
}

bool is_numeric_kind(NcType::Kind kind) {
  switch (kind) {
    case NcType::Kind::Byte:
    case NcType::Kind::UByte:
    case NcType::Kind::Short:
    case NcType::Kind::UShort:
    case NcType::Kind::Int:
    case NcType::Kind::UInt:
    case NcType::Kind::Int64:
    case NcType::Kind::UInt64:
    case NcType::Kind::Float:
    case NcType::Kind::Double: return true;
    default: return false;
  }
}

Result<std::vector<uint64_t>, Hdf5Error> read_into(const hdf5::Dataset& dataset, NumericKind kind,
                                                   const common::Selection& selection, std::vector<double>& out,
                                                   hdf5::WorkerPool* pool) {
  return with_element_type(kind, [&]<typename T>() { return read_typed_into<T>(dataset, selection, out, pool); });
}

Result<std::vector<uint64_t>, NetcdfError> read_dataset_slab_f64_into(const hdf5::Dataset& dataset,
                                                                      const common::Selection& selection,
                                                                      std::vector<double>& out,
                                                                      hdf5::WorkerPool* pool) {
  const std::optional<NumericKind> kind = numeric_kind(dataset.datatype);
  auto r = kind ? read_into(dataset, *kind, selection, out, pool ? pool : &hdf5::WorkerPool::shared())
                : Result<std::vector<uint64_t>, Hdf5Error>(
                      err(Hdf5Error::TypeMismatch("numeric type", dataset.datatype.debug_text())));
  if (!r) return err(NetcdfError::Hdf5Read(r.error().message()));
  return std::move(r).value();
}

}  // namespace netcdf::nc4
