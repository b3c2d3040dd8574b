/*
 * Reads selections of numeric HDF5 datasets as doubles. read_variable_f64 and
 * read_dataset_slab_f64_into each settle the element kind, put the shared pool in place of a null
 * one and hand over to read_f64. That picks the C++ type through with_element_type, tries the read
 * that widens while copying, and falls back to a typed read followed by widening. Both callers
 * turn away types that are not numeric before the read, since the type switch does not reject
 * them.
 */
#include "netcdf/nc4/read_f64.h"

#include <type_traits>
#include <utility>

#include "hdf5/hdf5.h"
#include "netcdf/nc4/type_mapping.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;
using hdf5::Hdf5Error;

namespace {

// Calls read.template operator()<T>() with the element type of `kind`, one of the ten numeric kinds.
template <typename Read>
auto with_element_type(NumericKind kind, Read&& read) -> decltype(read.template operator()<double>()) {
  // Each branch must return the type that the double branch returns, which the signature is
  // deduced from. Every kind not listed, Double included, is read as double, so a caller has to
  // rule out Char or String kinds first.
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

}  // namespace

// Slashes inside the name stay: "/a/b/" gives "a/b". The result is a view into the caller's
// characters and must not outlive them.
std::string_view dataset_path(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// A size without a case, such as a 2-byte float or a 3-byte integer, falls through to the empty
// result at the end.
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

// This list has to agree with the cases of with_element_type: a kind accepted here without a case
// there would be read as double.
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

Result<std::vector<uint64_t>, Hdf5Error> read_f64(const hdf5::Dataset& dataset, NumericKind kind,
                                                  const common::Selection& selection, std::vector<double>& out,
                                                  hdf5::WorkerPool* pool, const hdf5::PlannedChunks* planned) {
  // The lambda is instantiated once for each element type, and the switch on `kind` runs once per
  // call, not once per value.
  return with_element_type(kind, [&]<typename T>() -> Result<std::vector<uint64_t>, Hdf5Error> {
    if (pool != nullptr) {
      // Widened as the rows are copied where that pass is the whole read; nothing, with `out` untouched,
      // where it is not.
      ASSIGN_OR_RETURN(auto wide, dataset.read_slice_parallel_as_f64_into<T>(selection, out, *pool, planned));
      // An empty result is no failure: it says the widening pass does not fit this read, and the
      // typed read below takes over. A real error has already returned from the macro above.
      if (wide) return std::move(*wide);
    }
    // `planned` matters only with a pool; the read on the calling thread is not given it.
    ASSIGN_OR_RETURN(common::NdArray<T> typed,
                     pool ? dataset.read_slice_parallel<T>(selection, *pool, planned) : dataset.read_slice<T>(selection));
    // The shape is copied out before the array is moved from in the next statement.
    std::vector<uint64_t> shape = typed.shape();
    common::widen_values_into(std::move(typed), out);
    return shape;
  });
}

Result<std::vector<uint64_t>, VariableReadFailure> read_variable_f64(const hdf5::Result<hdf5::Dataset>& opened,
                                                                     const common::Selection& selection,
                                                                     std::vector<double>& out,
                                                                     hdf5::WorkerPool* pool,
                                                                     const hdf5::PlannedChunks* planned) {
  // The second member stays empty here and for the two type failures below, which tells the caller
  // that no values were being read yet.
  if (!opened) return err(VariableReadFailure{NcError::Hdf5(opened.error()), std::nullopt});
  const hdf5::Dataset& d = opened.value();
  auto type = dataset_nc_type(d);
  if (!type) return err(VariableReadFailure{std::move(type).error(), std::nullopt});
  // Must come before read_f64, whose type switch would otherwise treat a text variable as doubles.
  if (!is_numeric_kind(type->kind())) {
    return err(VariableReadFailure{NcError::TypeMismatch("numeric type", type->debug()), std::nullopt});
  }
  auto r = read_f64(d, type->kind(), selection, out, pool ? pool : &hdf5::WorkerPool::shared(), planned);
  // The braces evaluate left to right, so the error is copied into the NcError before the second
  // member moves it away.
  if (!r) return err(VariableReadFailure{NcError::Hdf5(r.error()), std::move(r).error()});
  return std::move(r).value();
}

Result<std::vector<uint64_t>, NetcdfError> read_dataset_slab_f64_into(const hdf5::Dataset& dataset,
                                                                      const common::Selection& selection,
                                                                      std::vector<double>& out,
                                                                      hdf5::WorkerPool* pool,
                                                                      const hdf5::PlannedChunks* planned) {
  // The kind comes from the stored datatype alone, without going through dataset_nc_type as a
  // variable's read does.
  const std::optional<NumericKind> kind = numeric_kind(dataset.datatype());
  // A datatype without a kind becomes an error of the same Result type as the read's, so both
  // kinds of failure leave through the one check below.
  auto r = kind ? read_f64(dataset, *kind, selection, out, pool ? pool : &hdf5::WorkerPool::shared(), planned)
                : Result<std::vector<uint64_t>, Hdf5Error>(
                      err(Hdf5Error::TypeMismatch("numeric type", dataset.datatype().debug_text())));
  if (!r) return err(NetcdfError::Hdf5Read(r.error().message()));
  return std::move(r).value();
}

}  // namespace netcdf::nc4
