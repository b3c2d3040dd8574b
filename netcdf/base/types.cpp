/*
 * Builds, measures, prints and compares element types, and finds entries by name in the metadata
 * tree. A type is a kind plus the fields that kind uses, which the factory functions fill; size(),
 * debug() and operator== switch on the kind and read just those fields. Debug text and comparison
 * recurse through nested types. The lookups scan in stored order and return pointers into the
 * tree's own vectors, so a result must not be kept once those vectors are modified or destroyed.
 */
#include "netcdf/base/types.h"

#include <fmt/format.h>

#include "common/debug_quote.h"

namespace netcdf {

NcType::NcType() : kind_(Kind::Byte) {}
NcType::NcType(Kind k) : kind_(k) {}
// A copy duplicates the field list but shares the base type, which cannot change after
// construction.
NcType::NcType(const NcType&) = default;
NcType::NcType(NcType&&) noexcept = default;
NcType& NcType::operator=(const NcType&) = default;
NcType& NcType::operator=(NcType&&) noexcept = default;
NcType::~NcType() = default;

// The size is stored as given and is not compared with the fields; size() later returns it
// unchanged.
NcType NcType::Compound(uint32_t size, std::vector<NcCompoundField> fields) {
  NcType t(Kind::Compound);
  t.declared_size_ = size;
  t.fields_ = std::move(fields);
  return t;
}

NcType NcType::Opaque(uint32_t size, std::string tag) {
  NcType t(Kind::Opaque);
  t.declared_size_ = size;
  t.tag_ = std::move(tag);
  return t;
}

// Empty dims are accepted: their product is 1, so the array then has the size of its base.
NcType NcType::Array(NcType base, std::vector<uint64_t> dims) {
  NcType t(Kind::Array);
  t.base_ = std::make_shared<const NcType>(std::move(base));
  t.dims_ = std::move(dims);
  return t;
}

NcType NcType::VLen(NcType base) {
  NcType t(Kind::VLen);
  t.base_ = std::make_shared<const NcType>(std::move(base));
  return t;
}

std::optional<NcType> NcType::from_classic_code(uint32_t code) {
  // The range check must come before the cast, as codes past 11 would land on String and the kinds
  // that need fields. Code 1 gives Byte (0), code 11 gives UInt64 (10).
  if (code < 1 || code > 11) return std::nullopt;
  return NcType(static_cast<Kind>(code - 1));
}

bool NcType::is_numeric() const {
  switch (kind_) {
    case Kind::Byte:
    case Kind::Short:
    case Kind::Int:
    case Kind::Float:
    case Kind::Double:
    case Kind::UByte:
    case Kind::UShort:
    case Kind::UInt:
    case Kind::Int64:
    case Kind::UInt64: return true;
    default: return false;
  }
}

uint64_t NcType::size() const {
  switch (kind_) {
    case Kind::Byte:
    case Kind::Char:
    case Kind::UByte: return 1;
    case Kind::Short:
    case Kind::UShort: return 2;
    case Kind::Int:
    case Kind::Float:
    case Kind::UInt: return 4;
    case Kind::Double:
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::String:
    case Kind::VLen: return 8;
    case Kind::Compound:
    case Kind::Opaque: return declared_size_;
    case Kind::Array: {
      // Iterative over nested arrays; the product wraps silently by design (see the header).
      uint64_t n = 1;
      // Each pass multiplies in one array level, then steps to its base. Dims {2, 3} over an array
      // {4} of Short give n = 24 and a size of 24 * 2 = 48.
      const NcType* t = this;
      while (t->kind_ == Kind::Array) {
        for (uint64_t d : t->dims_) n *= d;
        // An Array without a base, such as one made from the kind alone, has size 0.
        if (!t->base_) return 0;
        t = t->base_.get();
      }
      return n * t->size();
    }
  }
  return 0;
}

std::string_view nc_type_kind_name(NcType::Kind k) {
  // Indexed by the kind's value, so the order must match the enum; a value past the end gives
  // "Unknown".
  static constexpr std::string_view kNames[] = {"Byte",   "Char",  "Short", "Int",    "Float",    "Double",
                                                "UByte",  "UShort", "UInt", "Int64",  "UInt64",   "String",
                                                "Compound", "Opaque", "Array", "VLen"};
  const auto i = static_cast<size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string NcType::debug() const {
  const std::string_view name = nc_type_kind_name(kind_);
  switch (kind_) {
    case Kind::Compound: {
      std::string out = fmt::format("Compound {{ size: {}, fields: [", declared_size_);
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += ", ";
        const auto& f = fields_[i];
        out += fmt::format("NcCompoundField {{ name: {}, offset: {}, dtype: {} }}", common::debug_quoted(f.name), f.offset,
                           f.dtype.debug());
      }
      out += "] }";
      return out;
    }
    case Kind::Opaque: return fmt::format("Opaque {{ size: {}, tag: {} }}", declared_size_, common::debug_quoted(tag_));
    case Kind::Array:
      // A missing base prints as "Byte". Doubled braces are fmt's escape for a single one.
      return fmt::format("Array {{ base: {}, dims: [{}] }}", base_ ? base_->debug() : std::string("Byte"),
                         fmt::join(dims_, ", "));
    case Kind::VLen: return fmt::format("VLen {{ base: {} }}", base_ ? base_->debug() : std::string("Byte"));
    default: return std::string(name);
  }
}

bool operator==(const NcType& a, const NcType& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NcType::Kind::Compound: return a.declared_size_ == b.declared_size_ && a.fields_ == b.fields_;
    case NcType::Kind::Opaque: return a.declared_size_ == b.declared_size_ && a.tag_ == b.tag_;
    case NcType::Kind::Array:
      // Equal pointers, as copies have, settle the base without a deep comparison; two missing
      // bases also count as equal.
      return a.dims_ == b.dims_ && (a.base_ == b.base_ || (a.base_ && b.base_ && *a.base_ == *b.base_));
    case NcType::Kind::VLen: return a.base_ == b.base_ || (a.base_ && b.base_ && *a.base_ == *b.base_);
    default: return true;
  }
}

std::optional<double> NcAttributeValue::first_f64() const {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using V = std::decay_t<decltype(v)>;
        // Texts are sorted out at compile time: a std::string has front() too, and would otherwise
        // yield its first character's code as a number.
        if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Strings>) {
          return std::nullopt;
        } else {
          if (v.empty()) return std::nullopt;
          // Integer to double conversion rounds to nearest; unsigned sources stay unsigned.
          return static_cast<double>(v.front());
        }
      },
      data);
}

const NcAttribute* NcVariable::attribute(std::string_view n) const {
  for (const auto& a : attributes) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

const NcAttribute* NcGroup::attribute(std::string_view n) const {
  for (const auto& a : attributes) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

const NcDimension* NcGroup::dimension(std::string_view n) const {
  for (const auto& d : dimensions) {
    if (d.name == n) return &d;
  }
  return nullptr;
}

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits the path at its last slash, walks the groups before it, then looks for the variable in
// the group reached. "/g1//T2/" is trimmed to "g1//T2", giving variable "T2" and group path "g1".
const NcVariable* NcGroup::find_variable_by_path(std::string_view path) const {
  path = trim_slashes(path);
  if (path.empty()) return nullptr;
  std::string_view var_name = path;
  std::string_view group_path;
  if (const auto cut = path.rfind('/'); cut != std::string_view::npos) {
    var_name = path.substr(cut + 1);
    group_path = trim_slashes(path.substr(0, cut));
  }
  const NcGroup* g = this;
  while (!group_path.empty()) {
    const auto cut = group_path.find('/');
    const std::string_view component = group_path.substr(0, cut);
    // Without a further slash this was the last component, and the emptied path ends the loop.
    group_path = cut == std::string_view::npos ? std::string_view() : group_path.substr(cut + 1);
    if (component.empty()) continue;
    const NcGroup* next = nullptr;
    for (const auto& sub : g->groups) {
      if (sub.name == component) {
        // The first group of that name is final: a later one with the same name is not tried, even
        // if the variable is missing here.
        next = &sub;
        break;
      }
    }
    if (!next) return nullptr;
    g = next;
  }
  for (const auto& v : g->variables) {
    if (v.name == var_name) return &v;
  }
  return nullptr;
}

}  // namespace netcdf
