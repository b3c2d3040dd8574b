// The NetCDF data model shared by the classic reader and the netCDF-4 backend: element types, the
// metadata tree (groups, dimensions, variables, attributes) and the file format tag. Callers meet these
// through NetcdfFile and NetcdfVariable; base/ includes nothing else of netcdf/, so both back-ends and the
// front may include it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace netcdf {

struct NcCompoundField;

// The element type of a variable or attribute. The kind order is the discriminant (0 to 15); the classic
// type codes 1 to 11 map to the kinds of discriminant code - 1.
class NcType {
 public:
  enum class Kind : uint8_t {
    Byte,
    Char,
    Short,
    Int,
    Float,
    Double,
    UByte,
    UShort,
    UInt,
    Int64,
    UInt64,
    String,
    Compound,
    Opaque,
    Array,
    VLen,
  };

  // Out of line: the compound fields are an incomplete type here.
  NcType();
  // A kind without fields (Byte to String).
  explicit NcType(Kind k);
  NcType(const NcType&);
  NcType(NcType&&) noexcept;
  NcType& operator=(const NcType&);
  NcType& operator=(NcType&&) noexcept;
  ~NcType();

  static NcType Compound(uint32_t size, std::vector<NcCompoundField> fields);
  static NcType Opaque(uint32_t size, std::string tag);
  static NcType Array(NcType base, std::vector<uint64_t> dims);
  static NcType VLen(NcType base);
  // The type of a classic nc_type code 1 to 11; nothing for any other code.
  static std::optional<NcType> from_classic_code(uint32_t code);

  Kind kind() const { return kind_; }
  uint8_t discriminant() const { return static_cast<uint8_t>(kind_); }
  // One of the ten numeric kinds (Byte, Short, Int, Float, Double, UByte, UShort, UInt, Int64, UInt64).
  bool is_numeric() const;

  // Element size in bytes. For Array the product of dims is not checked for overflow; callers that use the
  // size in further arithmetic check their own products.
  uint64_t size() const;

  // Fields of the kinds that have them.
  const std::vector<NcCompoundField>& fields() const { return fields_; }  // Compound
  const std::string& tag() const { return tag_; }  // Opaque
  const NcType* base() const { return base_.get(); }  // Array, VLen
  const std::vector<uint64_t>& dims() const { return dims_; }  // Array

  // Debug form, as it appears in type-mismatch messages: "Char", "Opaque { size: 4, tag: \"t\" }".
  std::string debug() const;

  friend bool operator==(const NcType& a, const NcType& b);

 private:
  Kind kind_;
  uint32_t declared_size_ = 0;
  std::vector<NcCompoundField> fields_;
  std::string tag_;
  std::shared_ptr<const NcType> base_;  // immutable, so sharing it between copies is safe
  std::vector<uint64_t> dims_;
};

struct NcCompoundField {
  std::string name;
  uint64_t offset = 0;  // byte offset of the member inside the compound element
  NcType dtype;

  friend bool operator==(const NcCompoundField&, const NcCompoundField&) = default;
};

// Name of a type kind without fields ("Byte", "UInt64", ...).
std::string_view nc_type_kind_name(NcType::Kind k);

struct NcDimension {
  std::string name;
  uint64_t len = 0;  // current length; 0 on an unlimited dimension whose length is not known yet
  bool is_unlimited = false;

  friend bool operator==(const NcDimension&, const NcDimension&) = default;
};

// The values of one attribute. The alternative order follows NcType and ends with a list of texts, which
// only netCDF-4 string attributes produce. A classic character attribute is one Char text.
struct NcAttributeValue {
  using Strings = std::vector<std::string>;
  using Data = std::variant<std::vector<int8_t>,    // Byte
                            std::string,            // Char
                            std::vector<int16_t>,   // Short
                            std::vector<int32_t>,   // Int
                            std::vector<float>,     // Float
                            std::vector<double>,    // Double
                            std::vector<uint8_t>,   // UByte
                            std::vector<uint16_t>,  // UShort
                            std::vector<uint32_t>,  // UInt
                            std::vector<int64_t>,   // Int64
                            std::vector<uint64_t>,  // UInt64
                            Strings>;
  enum class Kind : uint8_t { Byte, Char, Short, Int, Float, Double, UByte, UShort, UInt, Int64, UInt64, Strings };

  Data data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  // The first element as a 64-bit float: exact where representable, otherwise rounded to nearest
  // (unsigned 64-bit values never turn negative). Nothing for Char, Strings and empty vectors.
  std::optional<double> first_f64() const;
  // The text of a Char attribute; null for every other kind.
  const std::string* as_text() const { return std::get_if<std::string>(&data); }

  friend bool operator==(const NcAttributeValue&, const NcAttributeValue&) = default;
};

struct NcAttribute {
  std::string name;
  NcAttributeValue value;

  friend bool operator==(const NcAttribute&, const NcAttribute&) = default;
};

struct NcVariable {
  std::string name;
  std::vector<NcDimension> dimensions;  // copies, slowest-varying first
  std::vector<NcAttribute> attributes;  // file order
  NcType dtype;
  uint64_t data_offset = 0;  // classic: the header's begin offset
  uint64_t data_size = 0;    // classic: vsize of a non-record variable, 0 for a record variable
  uint64_t record_size = 0;  // classic: vsize of a record variable (one record), 0 otherwise
  bool is_record = false;    // some dimension is unlimited, whatever its position
  // Why `attributes` cannot be handed out: an attribute of a type the netCDF view does not carry, left
  // out of the list (netCDF-4 only). Empty when every attribute is there.
  std::string attributes_fault;

  // First attribute of that name, or null.
  const NcAttribute* attribute(std::string_view name) const;
};

struct NcGroup {
  std::string name;  // the root group is "/"
  std::vector<NcDimension> dimensions;
  std::vector<NcVariable> variables;
  std::vector<NcAttribute> attributes;
  std::string attributes_fault;  // as NcVariable::attributes_fault
  std::vector<NcGroup> groups;

  // "g1/T2", "/T2/", "T2": leading and trailing slashes dropped, empty group components skipped, exact
  // byte comparison, first match. Null when a group or the variable is missing or the path is empty.
  const NcVariable* find_variable_by_path(std::string_view path) const;
  const NcAttribute* attribute(std::string_view name) const;
  const NcDimension* dimension(std::string_view name) const;
};

enum class NcFormat : uint8_t {
  Classic = 0,   // CDF-1
  Offset64 = 1,  // CDF-2, 64-bit offsets
  Cdf5 = 2,      // CDF-5, 64-bit data
  Nc4 = 3,       // HDF5-based netCDF-4
  Nc4Classic = 4,  // netCDF-4 whose root group carries `_nc3_strict`
};

inline bool is_classic_format(NcFormat f) { return static_cast<uint8_t>(f) <= 2; }

}  // namespace netcdf
