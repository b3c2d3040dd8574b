/*
 * Turns both forms of fill value message into a FillValue, reading the fields in stored order from
 * the caller's cursor. An old value of size 0 leaves defined at 0, whereas the versioned form can
 * set defined to 1 and still hold no value.
 */
#include "hdf5/messages/fill_value.h"

#include <fmt/format.h>

namespace hdf5 {

namespace {

Result<std::optional<std::vector<uint8_t>>> sized_value(ByteCursor& c) {
  ASSIGN_OR_RETURN(uint32_t size, c.read_u32());
  if (size == 0) return std::optional<std::vector<uint8_t>>();
  ASSIGN_OR_RETURN(auto bytes, c.read_bytes(size));
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Maps anything but 1 and 2 to 0, so a two-bit version 3 field holding 3 also becomes 0.
uint8_t write_time(unsigned t) { return t == 1 || t == 2 ? static_cast<uint8_t>(t) : 0; }

}  // namespace

Result<FillValue> parse_old_fill_value(ByteCursor& c, uint64_t length) {
  FillValue fv;
  if (length == 0) return fv;
  if (length < 4) return err(Hdf5Error::InvalidData("old fill value message is missing its 32-bit size"));
  ASSIGN_OR_RETURN(uint32_t size, c.read_u32());
  // The subtraction cannot wrap because shorter lengths were refused above; a length of 12 admits
  // a size of at most 8.
  if (size > length - 4) {
    return err(Hdf5Error::InvalidData(
        fmt::format("old fill value needs {} value bytes but message has {}", size, length - 4)));
  }
  if (size == 0) return fv;
  ASSIGN_OR_RETURN(auto bytes, c.read_bytes(size));
  fv.value = std::vector<uint8_t>(bytes.begin(), bytes.end());
  fv.defined = 1;
  return fv;
}

Result<FillValue> parse_fill_value(ByteCursor& c) {
  FillValue fv;
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version == 1 || version == 2) {
    RETURN_IF_ERROR(c.skip(1));  // space allocation time
    ASSIGN_OR_RETURN(uint8_t time, c.read_u8());
    ASSIGN_OR_RETURN(uint8_t defined, c.read_u8());
    fv.fill_time = write_time(time);
    if (defined != 0) {
      fv.defined = 1;
      ASSIGN_OR_RETURN(fv.value, sized_value(c));
    }
    return fv;
  }
  if (version == 3) {
    ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
    // Flags of 0x29 give (0x29 >> 2) & 3 = 2 here, and bit 0x20 then announces a size and value.
    fv.fill_time = write_time((flags >> 2) & 0x03);
    if (flags & 0x20) {
      fv.defined = 1;
      ASSIGN_OR_RETURN(fv.value, sized_value(c));
    }
    return fv;
  }
  return err(Hdf5Error::UnsupportedFillValueVersion(version));
}

}  // namespace hdf5
