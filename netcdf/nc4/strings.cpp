/*
 * Reads one netCDF-4 string dataset whole and returns one std::string per element, in storage
 * order. The dataset is opened by path, must map to the NetCDF String type and must have one of
 * the HDF5 layouts decoded here; its raw bytes are then checked against the element count before
 * any slice is taken. Fixed-length text is decoded straight from those bytes, while
 * variable-length elements are references resolved one at a time through the file. The first
 * failure ends the read without a partial result.
 */
#include "netcdf/nc4/strings.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "hdf5/hdf5.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc4/type_mapping.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;
using hdf5::Hdf5Error;

namespace {

NcError hdf5_invalid(std::string text) { return NcError::Hdf5(Hdf5Error::InvalidData(std::move(text))); }

// With no dimensions the dataspace kind decides between one element and none; dims of {3, 4} give
// 12. The flag is written only when there are dimensions, so the caller must set it to false
// first, and must test it before using the count, because an overflow also returns 0.
uint64_t element_count_of(const hdf5::Dataset& d, bool* overflow) {
  const auto& space = d.dataspace();
  if (space.dims.empty()) return space.kind == hdf5::DataspaceKind::Scalar ? 1 : 0;
  auto n = common::checked_product(space.dims);
  *overflow = !n;
  return n ? *n : 0;
}

}  // namespace

Result<std::vector<std::string>, NcError> read_nc4_strings(const std::shared_ptr<const hdf5::Hdf5File>& handle,
                                                           std::string_view name) {
  const hdf5::Hdf5File& file = *handle;
  const std::string_view path = dataset_path(name);
  if (path.empty()) return err(NcError::VariableNotFound(std::string(name)));

  auto opened = hdf5::open_dataset(handle, std::string(path));
  if (!opened) return err(NcError::Hdf5(std::move(opened).error()));
  const hdf5::Dataset& d = opened.value();
  ASSIGN_OR_RETURN(NcType type, dataset_nc_type(d));
  // This test comes before the raw read, so a variable of another type is refused without its data
  // being read.
  if (type.kind() != NcType::Kind::String) return err(NcError::TypeMismatch("String", type.debug()));

  const Datatype& t = d.datatype();
  const auto* str = t.as<Datatype::String>();
  const auto* seq = t.as<Datatype::VarLen>();
  // Signedness is not tested here because a sequence of signed bytes maps to a VLen type and has
  // already been refused above.
  const bool byte_seq = seq && seq->base->as<Datatype::FixedPoint>() && seq->base->as<Datatype::FixedPoint>()->size == 1;
  if (!str && !byte_seq) {
    return err(NcError::Hdf5(Hdf5Error::TypeMismatch("String dataset", t.debug_text())));
  }

  auto raw = d.read_raw();
  if (!raw) return err(NcError::Hdf5(std::move(raw).error()));
  const std::vector<uint8_t>& bytes = raw.value();
  bool overflow = false;
  const uint64_t count = element_count_of(d, &overflow);
  if (overflow) return err(NcError::Hdf5(hdf5::element_count_overflow()));

  std::vector<std::string> out;
  if (str && !str->size.is_variable()) {
    const uint64_t n = str->size.bytes;
    // HDF5 strings hold at least one byte; a size of 0 would let the dataspace alone size the result.
    if (n == 0) return err(hdf5_invalid(fmt::format("dataset '{}' has fixed-length strings of 0 bytes", d.path())));
    // Three strings of 8 bytes need 24, and the last slice starts at 16. Once this product fits
    // and the buffer covers it, no offset in the loop can wrap or run past the end, and the
    // reserve is bounded by the bytes really read.
    auto needed = common::checked_mul(count, n);
    if (!needed) return err(hdf5_invalid("dataset string byte size exceeds platform usize capacity"));
    if (bytes.size() < *needed) {
      return err(hdf5_invalid(fmt::format("dataset '{}' string data too short: need {} bytes, have {}", d.path(),
                                          *needed, bytes.size())));
    }
    out.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      auto s = hdf5::decode_fixed_string(std::span<const uint8_t>(bytes).subspan(i * n, n), str->padding);
      if (!s) return err(NcError::Hdf5(std::move(s).error()));
      out.push_back(std::move(s).value());
    }
    return out;
  }

  const uint64_t ref = hdf5::VlenElement::stored_size(file);
  // Here the buffer holds references, not text, so the length check uses the stored size of one
  // reference, which depends on the file.
  auto needed = common::checked_mul(count, ref);
  if (!needed) return err(hdf5_invalid("dataset string reference byte size exceeds platform usize capacity"));
  if (bytes.size() < *needed) {
    return err(hdf5_invalid(fmt::format("dataset '{}' vlen {}string data too short: need {} bytes, have {}", d.path(),
                                        str ? "" : "byte ", *needed, bytes.size())));
  }
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> element = std::span<const uint8_t>(bytes).subspan(i * ref, ref);
    if (!str) {
      // A byte sequence that cannot be resolved is an empty text, not a failure.
      auto value = hdf5::read_vlen_element(element, file);
      // A byte sequence has no string datatype and so no padding rule, which is why it is decoded
      // as a C string and why this branch must come before any use of str->padding. Text that
      // cannot be decoded still fails the read.
      auto s = hdf5::decode_c_string(value ? std::span<const uint8_t>(*value) : std::span<const uint8_t>());
      if (!s) return err(NcError::Hdf5(std::move(s).error()));
      out.push_back(std::move(s).value());
      continue;
    }
    // A null string and one whose heap object is missing are both empty texts; an unreadable heap fails.
    const auto stored = hdf5::VlenElement::parse(element, file);
    // An element that does not parse is treated like a null one. An empty text is added rather
    // than skipped, so that out[i] stays the text of element i.
    if (!stored || stored->is_null()) {
      out.emplace_back();
      continue;
    }
    auto value = stored->resolve();
    if (!value) return err(NcError::Hdf5(std::move(value).error()));
    if (!value->found()) {
      out.emplace_back();
      continue;
    }
    auto s = hdf5::decode_fixed_string(value->object(), str->padding);
    if (!s) return err(NcError::Hdf5(std::move(s).error()));
    out.push_back(std::move(s).value());
  }
  return out;
}

}  // namespace netcdf::nc4
