#include "netcdf/nc4/attributes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <string>

#include "hdf5/hdf5.h"

namespace netcdf::nc4 {

using common::err;
using common::Result;
using hdf5::Datatype;
using hdf5::Hdf5Error;
using hdf5::ResolvedAttribute;

namespace {

constexpr std::array<std::string_view, 8> kHidden = {
    "NAME", "CLASS", "_nc3_strict", "_NCProperties", "_Netcdf4Dimid", "DIMENSION_LIST", "REFERENCE_LIST",
    "_Netcdf4Coordinates",
};

// Attribute text is taken as the classic reader takes character attributes: bytes that are not UTF-8 (a
// Latin-1 degree sign in a title) become U+FFFD, so that a tape reads alike in either format. The
// bookkeeping attributes whose text names something (CLASS, NAME) are read strictly where they are used.
constexpr hdf5::Utf8Rule kTextRule = hdf5::Utf8Rule::Replace;

// Element count of an attribute's shape, modulo 2^64 as stored: a scalar has one element, a null
// dataspace ([0]) none. It is never used to reserve memory beyond what the data can hold.
uint64_t element_count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

template <typename T, typename Decode>
Result<NcAttributeValue, Hdf5Error> decode_numeric(const ResolvedAttribute& a, uint64_t n, uint64_t size,
                                                   Decode decode) {
  const std::span<const uint8_t> data(a.data);
  std::vector<T> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(n, data.size() / size)));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t end = (i + 1) * size;  // i < n <= data.size() / size + 1 here, so no wrap
    if (end > data.size()) {
      return err(Hdf5Error::InvalidData(
          fmt::format("attribute data too short: need {} bytes, have {}", end, data.size())));
    }
    ASSIGN_OR_RETURN(T v, decode(data.subspan(static_cast<size_t>(i * size), static_cast<size_t>(size)), a.datatype));
    out.push_back(v);
  }
  return NcAttributeValue{std::move(out)};
}

Result<NcAttributeValue, Hdf5Error> decode_integers(const ResolvedAttribute& a, uint64_t n,
                                                    const Datatype::FixedPoint& f) {
  switch (f.size) {
    case 1: return f.is_signed ? decode_numeric<int8_t>(a, n, 1, hdf5::decode_i8)
                               : decode_numeric<uint8_t>(a, n, 1, hdf5::decode_u8);
    case 2: return f.is_signed ? decode_numeric<int16_t>(a, n, 2, hdf5::decode_i16)
                               : decode_numeric<uint16_t>(a, n, 2, hdf5::decode_u16);
    case 4: return f.is_signed ? decode_numeric<int32_t>(a, n, 4, hdf5::decode_i32)
                               : decode_numeric<uint32_t>(a, n, 4, hdf5::decode_u32);
    default: return f.is_signed ? decode_numeric<int64_t>(a, n, 8, hdf5::decode_i64)
                                : decode_numeric<uint64_t>(a, n, 8, hdf5::decode_u64);
  }
}

// Fixed-length strings of `width` bytes; elements past the end of the data are not produced, a short last
// one is decoded from the bytes present. A width of 0 would make every element empty and free: the count
// is then bounded by the data length, as if each element took a byte.
Result<NcAttributeValue, Hdf5Error> decode_fixed_strings(const ResolvedAttribute& a, uint64_t n, uint32_t width,
                                                         hdf5::StringPadding padding) {
  const std::span<const uint8_t> data(a.data);
  if (width == 0) n = std::min<uint64_t>(n, data.size());
  NcAttributeValue::Strings out;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = width == 0 ? 0 : i * width;
    if (width != 0 && start >= data.size()) break;
    const uint64_t len = std::min<uint64_t>(width, data.size() - start);
    ASSIGN_OR_RETURN(std::string s,
                     hdf5::decode_fixed_string(data.subspan(static_cast<size_t>(start), static_cast<size_t>(len)),
                                               padding, kTextRule));
    out.push_back(std::move(s));
  }
  return NcAttributeValue{std::move(out)};
}

// Variable-length strings other than a single one: one global-heap reference per element, each resolved.
// netCDF-C stores every string attribute of more than one value this way. Without a padding (a sequence
// of bytes) each text ends at its first NUL.
Result<NcAttributeValue, Hdf5Error> decode_vlen_strings(const ResolvedAttribute& a, uint64_t n,
                                                        std::optional<hdf5::StringPadding> padding,
                                                        const hdf5::Hdf5File& file) {
  const std::span<const uint8_t> data(a.data);
  const uint64_t ref = hdf5::VlenElement::stored_size(file);
  NcAttributeValue::Strings out;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t end = (i + 1) * ref;  // the test below stops the loop before this can wrap
    if (end > data.size()) {
      return err(Hdf5Error::InvalidData(
          fmt::format("attribute data too short: need {} bytes, have {}", end, data.size())));
    }
    auto bytes = hdf5::read_vlen_element(data.subspan(static_cast<size_t>(i * ref), static_cast<size_t>(ref)), file);
    if (!bytes) {
      return err(Hdf5Error::InvalidData(fmt::format("variable-length string {} cannot be resolved", i)));
    }
    ASSIGN_OR_RETURN(std::string s, padding ? hdf5::decode_fixed_string(*bytes, *padding, kTextRule)
                                            : hdf5::decode_c_string(*bytes, kTextRule));
    out.push_back(std::move(s));
  }
  return NcAttributeValue{std::move(out)};
}

// Decodes one attribute; nothing when its datatype has no NetCDF attribute form.
std::optional<Result<NcAttributeValue, Hdf5Error>> decode_value(const ResolvedAttribute& a,
                                                                const hdf5::Hdf5File& file) {
  using R = Result<NcAttributeValue, Hdf5Error>;
  const uint64_t n = element_count(a.shape);
  const Datatype& t = a.datatype;
  if (const auto* f = t.as<Datatype::FixedPoint>()) {
    if (f->size != 1 && f->size != 2 && f->size != 4 && f->size != 8) return std::nullopt;
    return decode_integers(a, n, *f);
  }
  if (const auto* f = t.as<Datatype::FloatingPoint>()) {
    if (f->size == 4) return R(decode_numeric<float>(a, n, 4, hdf5::decode_f32));
    if (f->size == 8) return R(decode_numeric<double>(a, n, 8, hdf5::decode_f64));
    return std::nullopt;
  }
  if (const auto* s = t.as<Datatype::String>()) {
    if (n == 1) {
      auto text = hdf5::read_string(a, kTextRule);
      if (!text) return R(err(std::move(text).error()));
      return R(NcAttributeValue{std::move(text).value()});
    }
    if (s->size.is_variable()) return decode_vlen_strings(a, n, s->padding, file);
    return decode_fixed_strings(a, n, s->size.bytes, s->padding);
  }
  if (const auto* v = t.as<Datatype::VarLen>()) {
    const auto* b = v->base->as<Datatype::FixedPoint>();
    if (b && b->size == 1 && !b->is_signed) {
      if (n != 1) return decode_vlen_strings(a, n, std::nullopt, file);
      auto text = hdf5::read_string(a, kTextRule);
      if (!text) return R(err(std::move(text).error()));
      return R(NcAttributeValue{std::move(text).value()});
    }
  }
  return std::nullopt;
}

// The kind of value a user would call the attribute, by its datatype's class.
std::string class_words(const Datatype& t) {
  switch (t.kind()) {
    case Datatype::Class::FixedPoint:
      return fmt::format("a {}-byte integer", t.as<Datatype::FixedPoint>()->size);
    case Datatype::Class::FloatingPoint:
      return fmt::format("a {}-byte floating-point", t.as<Datatype::FloatingPoint>()->size);
    case Datatype::Class::String: return "a string";
    case Datatype::Class::Compound: return "a compound";
    case Datatype::Class::Array: return "an array";
    case Datatype::Class::Enum: return "an enum";
    case Datatype::Class::VarLen: return "a variable-length sequence";
    case Datatype::Class::Opaque: return "an opaque";
    case Datatype::Class::Reference: return "a reference";
    case Datatype::Class::Bitfield: return "a bitfield";
  }
  return "an unknown";
}

std::string not_carried_text(const ResolvedAttribute& a, std::string_view owner) {
  // A shared (committed) datatype or dataspace is not decoded at all, so its class is not known.
  const std::string what =
      a.unreadable.empty() ? class_words(a.datatype) + " attribute" : "an attribute of a committed (named) type";
  return fmt::format("attribute '{}' of {} is {}, which the netCDF view does not carry", a.name, owner, what);
}

}  // namespace

bool is_hidden_attribute(std::string_view name) {
  if (name.size() < 4 || name.size() > 19) return false;
  return std::find(kHidden.begin(), kHidden.end(), name) != kHidden.end();
}

Result<ConvertedAttributes, NcError> convert_attributes(std::span<const ResolvedAttribute> attributes,
                                                       const hdf5::Hdf5File& file, std::string_view owner) {
  ConvertedAttributes out;
  for (const ResolvedAttribute& a : attributes) {
    if (is_hidden_attribute(a.name)) continue;
    // A committed type is not decoded at all (its attribute is unreadable), so it has no value either.
    auto value = a.unreadable.empty() ? decode_value(a, file) : std::nullopt;
    if (!value) {
      // Left out of the list; the read that asks for the object's attributes fails with the first one.
      if (out.fault.empty()) out.fault = not_carried_text(a, owner);
      continue;
    }
    if (!*value) {
      return err(NcError::InvalidData(
          fmt::format("attribute '{}' could not be decoded: {}", a.name, value->error().message())));
    }
    out.attributes.push_back(NcAttribute{a.name, std::move(*value).value()});
  }
  return out;
}

Result<ConvertedAttributes, NcError> read_object_attributes(const hdf5::Group& group, std::string_view owner) {
  auto listed = group.attributes();
  if (!listed) return err(NcError::Hdf5(std::move(listed).error()));
  return convert_attributes(listed.value(), *group.file, owner);
}

}  // namespace netcdf::nc4
