// The errors of the NetCDF reader. NetcdfError is the one callers handle: NetcdfFile and NetcdfVariable
// return nothing else. NcError is what the two back-ends (netcdf/classic, netcdf/nc4, and their one
// interface, detail/backend.h) return; it reaches callers only inside NetcdfError::NetcdfRead. Each kind
// has one message template; message() is the text users see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>


namespace hdf5 {
class Hdf5Error;
}

namespace netcdf {

class NcError {
 public:
  enum class Kind : uint8_t {
    Io,
    InvalidMagic,
    UnsupportedVersion,
    VariableNotFound,
    GroupNotFound,
    TypeMismatch,
    InvalidData,
    Hdf5,
  };

  // `os_text` is the system's text, "{} (os error {})".
  static NcError Io(std::string os_text);
  static NcError io_from_errno(int errnum);
  static NcError InvalidMagic() { return NcError(Kind::InvalidMagic); }
  static NcError UnsupportedVersion(uint8_t version);
  static NcError VariableNotFound(std::string name);
  static NcError GroupNotFound(std::string name);
  static NcError TypeMismatch(std::string expected, std::string actual);
  static NcError InvalidData(std::string text);
  // Keeps the HDF5 error's message, the only part of it that leaves the reader.
  static NcError Hdf5(const hdf5::Hdf5Error& error);

  Kind kind() const { return kind_; }
  // The I/O text, the name, the invalid-data text, the expected type or the HDF5 message, by kind.
  const std::string& text() const { return text_; }
  // The actual type of TypeMismatch.
  const std::string& actual() const { return actual_; }
  uint8_t version() const { return version_; }

  std::string message() const;

 private:
  explicit NcError(Kind k) : kind_(k) {}
  Kind kind_;
  uint8_t version_ = 0;
  std::string text_;
  std::string actual_;
};

class NetcdfError {
 public:
  enum class Kind : uint8_t {
    NetcdfRead,
    Hdf5Read,
    VariableNotFound,
    UnresolvedUnlimited,
    StreamingRecordCount,
    ShapeOverflow,
    Allocation,
    InvalidSelection,
  };

  static NetcdfError NetcdfRead(NcError error);
  // `text` is an HDF5 error already turned into text.
  static NetcdfError Hdf5Read(std::string text);
  static NetcdfError VariableNotFound(std::string name);
  static NetcdfError UnresolvedUnlimited(std::string dimension);
  // The record dimension of a classic file whose header holds the streaming record count `value`, all ones
  // of the count's width (4 bytes, 8 in CDF-5).
  static NetcdfError StreamingRecordCount(std::string dimension, uint64_t value);
  static NetcdfError ShapeOverflow(std::string name, std::vector<uint64_t> shape);
  static NetcdfError Allocation(uint64_t count, std::string name, std::string detail);
  static NetcdfError InvalidSelection(std::string name, std::string message);

  Kind kind() const { return kind_; }
  // The wrapped error of NetcdfRead; null otherwise.
  const NcError* nc_error() const { return nc_ ? &*nc_ : nullptr; }
  // The HDF5 text, the variable or dimension name, or the array name, by kind.
  const std::string& name() const { return name_; }
  // The detail of Allocation or the message of InvalidSelection.
  const std::string& detail() const { return detail_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  uint64_t count() const { return count_; }

  std::string message() const;

 private:
  explicit NetcdfError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t count_ = 0;
  std::string name_;
  std::string detail_;
  std::vector<uint64_t> shape_;
  std::optional<NcError> nc_;
};

}  // namespace netcdf
