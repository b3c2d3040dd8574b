/*
 * Decodes one link message: flags select the optional fields, then come the name and a target
 * whose layout depends on the link type. Finally the cursor is set to the end of the body,
 * whatever was left unread.
 */
#include "hdf5/messages/link.h"

namespace hdf5 {

Result<Link> Link::parse(ByteCursor& c, uint8_t offset_size, uint64_t length) {
  const size_t start = c.pos();
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version != 1) return err(Hdf5Error::UnsupportedLinkMessageVersion(version));
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  // Without flag 0x08 no type byte is stored and the link is a hard link.
  uint8_t type = 0;
  if (flags & 0x08) {
    ASSIGN_OR_RETURN(type, c.read_u8());
  }
  Link link;
  if (flags & 0x04) {
    ASSIGN_OR_RETURN(link.creation_order, c.read_u64());
  }
  if (flags & 0x10) RETURN_IF_ERROR(c.skip(1));  // character set of the name
  // The low two flag bits pick a name length field of 1, 2, 4 or 8 bytes; the value 2 gives 1 << 2
  // = 4.
  ASSIGN_OR_RETURN(uint64_t name_len, c.read_uint(1u << (flags & 0x03)));
  ASSIGN_OR_RETURN(link.name, c.read_fixed_string(name_len));
  switch (type) {
    case 0: {
      ASSIGN_OR_RETURN(uint64_t address, c.read_offset(offset_size));
      link.target.value = LinkTarget::Hard{address};
      break;
    }
    case 1: {
      ASSIGN_OR_RETURN(uint16_t n, c.read_u16());
      ASSIGN_OR_RETURN(std::string path, c.read_fixed_string(n));
      link.target.value = LinkTarget::Soft{std::move(path)};
      break;
    }
    case 64: {
      ASSIGN_OR_RETURN(uint16_t n, c.read_u16());
      const size_t info = c.pos();
      RETURN_IF_ERROR(c.skip(1));  // version and flags
      ASSIGN_OR_RETURN(std::string file, c.read_cstring());
      ASSIGN_OR_RETURN(std::string path, c.read_cstring());
      // The stored size n, not the end of the second string, decides where this part ends.
      RETURN_IF_ERROR(c.advance_to(info, n));
      link.target.value = LinkTarget::External{std::move(file), std::move(path)};
      break;
    }
    default:
      return err(Hdf5Error::UnsupportedLinkType(type));
  }
  RETURN_IF_ERROR(c.advance_to(start, length));
  return link;
}

}  // namespace hdf5
