/*
 * Builds the two layers of NetCDF error values and turns them into text. A factory tags the value
 * with its kind and moves its arguments into members that several kinds share; nothing is
 * formatted until `message()` switches on the kind and reads those members back. A factory and its
 * `message()` case therefore have to agree on which member holds what. `NetcdfError` is the outer
 * layer and can carry a whole `NcError` inside it, whereas an HDF5 error is reduced to its text on
 * the way in.
 */
#include "netcdf/base/error.h"

#include <fmt/format.h>

#include "common/os_error.h"
#include "hdf5/hdf5.h"

namespace netcdf {

NcError NcError::Io(std::string os_text) {
  NcError e(Kind::Io);
  e.text_ = std::move(os_text);
  return e;
}

// The code is turned into text right here, so a later change of `errno` cannot alter the error.
NcError NcError::io_from_errno(int errnum) { return Io(common::os_error_text(errnum)); }

NcError NcError::UnsupportedVersion(uint8_t version) {
  NcError e(Kind::UnsupportedVersion);
  e.version_ = version;
  return e;
}

NcError NcError::VariableNotFound(std::string name) {
  NcError e(Kind::VariableNotFound);
  e.text_ = std::move(name);
  return e;
}

NcError NcError::GroupNotFound(std::string name) {
  NcError e(Kind::GroupNotFound);
  e.text_ = std::move(name);
  return e;
}

// The expected type travels in `text_`, the found one in `actual_`: ("float", "int") reads "type
// mismatch: expected float, got int".
NcError NcError::TypeMismatch(std::string expected, std::string actual) {
  NcError e(Kind::TypeMismatch);
  e.text_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

NcError NcError::InvalidData(std::string text) {
  NcError e(Kind::InvalidData);
  e.text_ = std::move(text);
  return e;
}

// Only the rendered message survives, so callers can no longer branch on which HDF5 error it was.
NcError NcError::Hdf5(const hdf5::Hdf5Error& error) {
  NcError e(Kind::Hdf5);
  e.text_ = error.message();
  return e;
}

std::string NcError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", text_);
    case Kind::InvalidMagic: return "invalid NetCDF magic bytes";
    // fmt prints a `uint8_t` as a number, not a character: version 7 gives "7".
    case Kind::UnsupportedVersion: return fmt::format("unsupported NetCDF format version {}", version_);
    case Kind::VariableNotFound: return fmt::format("variable not found: {}", text_);
    case Kind::GroupNotFound: return fmt::format("group not found: {}", text_);
    case Kind::TypeMismatch: return fmt::format("type mismatch: expected {}, got {}", text_, actual_);
    case Kind::InvalidData: return fmt::format("invalid data: {}", text_);
    case Kind::Hdf5: return fmt::format("HDF5 error: {}", text_);
  }
  // Reached only if `kind_` holds a value that no case names.
  return "unknown NetCDF error";
}

// The inner error is kept whole, so its message is nested: "NetCDF read error: variable not found:
// x".
NetcdfError NetcdfError::NetcdfRead(NcError error) {
  NetcdfError e(Kind::NetcdfRead);
  e.nc_ = std::move(error);
  return e;
}

// `name_` holds the error text for this kind, not a name.
NetcdfError NetcdfError::Hdf5Read(std::string text) {
  NetcdfError e(Kind::Hdf5Read);
  e.name_ = std::move(text);
  return e;
}

NetcdfError NetcdfError::VariableNotFound(std::string name) {
  NetcdfError e(Kind::VariableNotFound);
  e.name_ = std::move(name);
  return e;
}

NetcdfError NetcdfError::UnresolvedUnlimited(std::string dimension) {
  NetcdfError e(Kind::UnresolvedUnlimited);
  e.name_ = std::move(dimension);
  return e;
}

NetcdfError NetcdfError::StreamingRecordCount(std::string dimension, uint64_t value) {
  NetcdfError e(Kind::StreamingRecordCount);
  e.name_ = std::move(dimension);
  e.count_ = value;
  return e;
}

NetcdfError NetcdfError::ShapeOverflow(std::string name, std::vector<uint64_t> shape) {
  NetcdfError e(Kind::ShapeOverflow);
  e.name_ = std::move(name);
  e.shape_ = std::move(shape);
  return e;
}

// `count_` is the number of values, not bytes; `StreamingRecordCount` uses the same member for the
// raw header value.
NetcdfError NetcdfError::Allocation(uint64_t count, std::string name, std::string detail) {
  NetcdfError e(Kind::Allocation);
  e.count_ = count;
  e.name_ = std::move(name);
  e.detail_ = std::move(detail);
  return e;
}

NetcdfError NetcdfError::InvalidSelection(std::string name, std::string message) {
  NetcdfError e(Kind::InvalidSelection);
  e.name_ = std::move(name);
  e.detail_ = std::move(message);
  return e;
}

std::string NetcdfError::message() const {
  switch (kind_) {
    // With `nc_` empty the prefix stands alone instead of an empty optional being dereferenced.
    case Kind::NetcdfRead: return fmt::format("NetCDF read error: {}", nc_ ? nc_->message() : std::string());
    case Kind::Hdf5Read: return fmt::format("HDF5 read error: {}", name_);
    case Kind::VariableNotFound: return fmt::format("variable not found: {}", name_);
    case Kind::UnresolvedUnlimited: return fmt::format("unlimited dimension {} has an unresolved zero length", name_);
    case Kind::StreamingRecordCount:
      // Upper-case hex without padding: 255 prints as 0xFF.
      return fmt::format("unlimited dimension {} has no record count: the header holds the streaming value "
                         "0x{:X}, which a writer leaves while it does not know the count",
                         name_, count_);
    case Kind::ShapeOverflow:
      // A shape of {4294967296, 4294967296} prints as "[4294967296, 4294967296]"; its product,
      // 2^64, no longer fits 64 bits.
      return fmt::format("array shape for {} overflows its element count: [{}]", name_, fmt::join(shape_, ", "));
    case Kind::Allocation: return fmt::format("cannot allocate {} values for array {}: {}", count_, name_, detail_);
    case Kind::InvalidSelection: return fmt::format("invalid selection for {}: {}", name_, detail_);
  }
  return "unknown NetCDF access error";
}

}  // namespace netcdf
