// The classic NetCDF header (CDF-1, CDF-2, CDF-5): a big-endian run of fields without fixed offsets,
// read into memory once and parsed from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcdf/classic/file_bytes.h"
#include "netcdf/base/error.h"
#include "netcdf/classic/classic_file.h"
#include "netcdf/base/types.h"

namespace netcdf::classic {

inline constexpr uint32_t kTagAbsent = 0x00000000;
inline constexpr uint32_t kTagDimension = 0x0000000A;
inline constexpr uint32_t kTagVariable = 0x0000000B;
inline constexpr uint32_t kTagAttribute = 0x0000000C;

// The reading position over the header bytes. Every read checks the bytes remaining first.
class HeaderCursor {
 public:
  HeaderCursor(const uint8_t* data, uint64_t len, NcFormat format) : data_(data), len_(len), format_(format) {}

  uint64_t position() const { return pos_; }
  void set_position(uint64_t pos) { pos_ = pos; }
  uint64_t remaining() const { return pos_ >= len_ ? 0 : len_ - pos_; }
  // True once a read asked for more bytes than remained.
  bool ran_out() const { return ran_out_; }

  common::Result<uint16_t, NcError> read_u16();
  common::Result<uint32_t, NcError> read_u32();
  common::Result<uint64_t, NcError> read_u64();
  common::Result<void, NcError> skip(uint64_t n);
  // A count, length or id: 8 bytes in CDF-5, 4 otherwise.
  common::Result<uint64_t, NcError> read_size();
  // A begin offset: 4 bytes in CDF-1, 8 otherwise.
  common::Result<uint64_t, NcError> read_offset();
  common::Result<std::string, NcError> read_name();
  common::Result<std::vector<NcAttribute>, NcError> read_attributes();

 private:
  common::Result<const uint8_t*, NcError> take(uint64_t n);

  const uint8_t* data_;
  uint64_t len_;
  NcFormat format_;
  uint64_t pos_ = 0;
  bool ran_out_ = false;
};

// "unexpected end of header at offset {}: need {} bytes, have {}"
NcError header_eof(uint64_t offset, uint64_t need, uint64_t have);

// Parses the header of a classic file of the given format (magic already checked).
common::Result<ClassicFile, NcError> parse_classic_header(std::shared_ptr<const FileBytes> data, NcFormat format);

// The record stride over the record variables of `variables`, in file order.
common::Result<uint64_t, NcError> classic_record_size(const std::vector<NcVariable>& variables);

// The text of a character run: lossy UTF-8, trailing NULs removed (inner NULs and trailing spaces kept).
std::string char_bytes_to_string(const uint8_t* data, size_t len);

}  // namespace netcdf::classic
