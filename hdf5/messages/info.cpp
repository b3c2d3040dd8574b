/*
 * Decodes the link info, attribute info and group info bodies, each of which starts with a version
 * byte that must be 0 and a flags byte. The flags decide which optional fields follow, so every
 * read must keep its place.
 */
#include "hdf5/messages/info.h"

namespace hdf5 {

namespace {

// Link info and attribute info share one layout; only the width of the maximum creation index differs.
template <typename Info, unsigned kIndexWidth>
Result<Info> parse_info(ByteCursor& c, uint8_t o, const char* what) {
  Info info;
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version != 0) {
    return err(Hdf5Error::InvalidData(std::string("unsupported ") + what + " version: " + std::to_string(version)));
  }
  // With both low bits set and 8-byte offsets, a link info takes 2 + 8 + 3 * 8 = 34 bytes and an
  // attribute info 2 + 2 + 3 * 8 = 28.
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  info.track_creation_order = (flags & 0x01) != 0;
  info.index_creation_order = (flags & 0x02) != 0;
  if (flags & 0x01) {
    ASSIGN_OR_RETURN(uint64_t v, c.read_uint(kIndexWidth));
    // The cast loses nothing: the 8-byte index goes to a uint64_t and the 2-byte one to a
    // uint16_t.
    info.max_creation_index = static_cast<decltype(info.max_creation_index)::value_type>(v);
  }
  ASSIGN_OR_RETURN(info.fractal_heap_address, c.read_offset(o));
  ASSIGN_OR_RETURN(info.name_index_address, c.read_offset(o));
  if (flags & 0x02) {
    ASSIGN_OR_RETURN(info.creation_order_index_address, c.read_offset(o));
  }
  return info;
}

}  // namespace

Result<LinkInfo> LinkInfo::parse(ByteCursor& c, uint8_t o) { return parse_info<LinkInfo, 8>(c, o, "link info"); }

Result<AttributeInfo> AttributeInfo::parse(ByteCursor& c, uint8_t o) {
  return parse_info<AttributeInfo, 2>(c, o, "attribute info");
}

Result<GroupInfo> GroupInfo::parse(ByteCursor& c) {
  GroupInfo g;
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version != 0) return err(Hdf5Error::InvalidData("unsupported group info version: " + std::to_string(version)));
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  // Each flag brings in a pair of 16-bit values; a pair not flagged takes no bytes and stays
  // empty.
  if (flags & 0x01) {
    ASSIGN_OR_RETURN(uint16_t a, c.read_u16());
    ASSIGN_OR_RETURN(uint16_t b, c.read_u16());
    g.max_compact_min_dense = {a, b};
  }
  if (flags & 0x02) {
    ASSIGN_OR_RETURN(uint16_t a, c.read_u16());
    ASSIGN_OR_RETURN(uint16_t b, c.read_u16());
    g.estimated_entries_name_length = {a, b};
  }
  return g;
}

}  // namespace hdf5
