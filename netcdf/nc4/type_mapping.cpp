/*
 * Maps an HDF5 datatype to a NetCDF type by testing its class step by step and calling itself for
 * the members of compounds and the bases of arrays and sequences. A nested type that cannot be
 * mapped therefore fails the whole type. The dataset entry point runs the same mapping and adds
 * the dataset's path to the error.
 */
#include "netcdf/nc4/type_mapping.h"

#include <fmt/format.h>

#include "hdf5/hdf5.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;

namespace {

// Size is in bytes, so a signed integer of size 2 becomes Short and an unsigned one UShort. Other
// widths, such as 3, are refused rather than widened.
Result<NcType, NcError> integer_type(uint8_t size, bool is_signed) {
  switch (size) {
    case 1: return NcType(is_signed ? NcType::Kind::Byte : NcType::Kind::UByte);
    case 2: return NcType(is_signed ? NcType::Kind::Short : NcType::Kind::UShort);
    case 4: return NcType(is_signed ? NcType::Kind::Int : NcType::Kind::UInt);
    case 8: return NcType(is_signed ? NcType::Kind::Int64 : NcType::Kind::UInt64);
    default: return err(NcError::InvalidData(fmt::format("unsupported HDF5 integer size {} for NetCDF-4", size)));
  }
}

}  // namespace

Result<NcType, NcError> nc_type_from_datatype(const Datatype& datatype) {
  // The loop strips enumerations until another class is reached, so the tests below never see an
  // Enum.
  const Datatype* t = &datatype;
  while (const auto* e = t->as<Datatype::Enum>()) t = &e->base.get();

  if (const auto* f = t->as<Datatype::FixedPoint>()) return integer_type(f->size, f->is_signed);
  if (const auto* f = t->as<Datatype::FloatingPoint>()) {
    if (f->size == 4) return NcType(NcType::Kind::Float);
    if (f->size == 8) return NcType(NcType::Kind::Double);
    return err(NcError::InvalidData(fmt::format("unsupported HDF5 float size {} for NetCDF-4", f->size)));
  }
  if (t->is<Datatype::String>()) return NcType(NcType::Kind::String);
  if (const auto* c = t->as<Datatype::Compound>()) {
    std::vector<NcCompoundField> fields;
    fields.reserve(c->fields.size());
    // Members keep their order, names and byte offsets, and the compound keeps its full size, so
    // padding between members is preserved.
    for (const auto& m : c->fields) {
      ASSIGN_OR_RETURN(NcType member, nc_type_from_datatype(m.datatype.get()));
      fields.push_back(NcCompoundField{m.name, m.byte_offset, std::move(member)});
    }
    return NcType::Compound(c->size, std::move(fields));
  }
  if (const auto* a = t->as<Datatype::Array>()) {
    ASSIGN_OR_RETURN(NcType base, nc_type_from_datatype(a->base.get()));
    return NcType::Array(std::move(base), a->dims);
  }
  if (const auto* v = t->as<Datatype::VarLen>()) {
    // A sequence of unsigned bytes is how HDF5 spells a variable-length string.
    if (const auto* b = v->base->as<Datatype::FixedPoint>(); b && b->size == 1 && !b->is_signed) {
      return NcType(NcType::Kind::String);
    }
    // Signed bytes arrive here too and become a VLen of Byte, not a String.
    ASSIGN_OR_RETURN(NcType base, nc_type_from_datatype(v->base.get()));
    return NcType::VLen(std::move(base));
  }
  if (const auto* o = t->as<Datatype::Opaque>()) return NcType::Opaque(o->size, o->tag);
  // References and bit fields.
  return err(NcError::InvalidData(fmt::format("HDF5 datatype {} has no NetCDF-4 equivalent", t->debug_text())));
}

Result<NcType, NcError> dataset_nc_type(const hdf5::Dataset& dataset) {
  auto r = nc_type_from_datatype(dataset.datatype());
  if (r) return r;
  // The new error is InvalidData and carries the inner message as text.
  return err(NcError::InvalidData(fmt::format("dataset '{}' cannot be mapped to a NetCDF-4 type: {}", dataset.path(),
                                              r.error().message())));
}

}  // namespace netcdf::nc4
