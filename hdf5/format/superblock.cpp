/*
 * Finds where an HDF5 file begins and decodes its superblock. The position from find_signature is
 * where the bytes given to Superblock::parse must start; parse then picks one of two layouts by
 * the version byte. Versions 0 and 1 embed a symbol table entry for the root group, while 2 and 3
 * store the root header's address and end in a checksum. SymbolTableEntry::parse also serves the
 * entries of symbol table nodes.
 */
#include "hdf5/format/superblock.h"

#include <cstring>

#include "common/bytes.h"
#include "hdf5/base/checksum.h"

namespace hdf5 {

Result<SymbolTableEntry> SymbolTableEntry::parse(ByteCursor& c, uint8_t o, uint8_t l) {
  SymbolTableEntry e;
  // The name's offset in the local heap is a length, as the heap's own sizes are. With a size of lengths
  // the cursor cannot read, the field is taken as an offset: the open goes on (the root entry's name is
  // never used) and the first length read refuses the file.
  const bool readable_length = l == 2 || l == 4 || l == 8;
  ASSIGN_OR_RETURN(e.link_name_offset, readable_length ? c.read_length(l) : c.read_offset(o));
  ASSIGN_OR_RETURN(e.object_header_address, c.read_offset(o));
  ASSIGN_OR_RETURN(e.cache_type, c.read_u32());
  RETURN_IF_ERROR(c.skip(4));
  ASSIGN_OR_RETURN(auto scratch, c.read_bytes(16));
  std::memcpy(e.scratch.data(), scratch.data(), 16);
  // Only cache type 1 gives the scratch bytes a meaning here. They are decoded through a cursor of
  // their own, so `c` stays at the end of the entry whatever the offset size; two 8-byte offsets
  // fill all 16 bytes.
  if (e.cache_type == 1) {
    ByteCursor s(scratch);
    ASSIGN_OR_RETURN(e.btree_address, s.read_offset(o));
    ASSIGN_OR_RETURN(e.local_heap_address, s.read_offset(o));
  }
  return e;
}

namespace {

Result<Superblock> parse_v0_v1(ByteCursor& c, uint8_t version) {
  Superblock sb;
  sb.version = version;
  RETURN_IF_ERROR(c.skip(4));  // free-space, root entry and shared-header versions, reserved
  ASSIGN_OR_RETURN(sb.offset_size, c.read_u8());
  ASSIGN_OR_RETURN(sb.length_size, c.read_u8());
  RETURN_IF_ERROR(c.skip(1));
  ASSIGN_OR_RETURN(sb.group_leaf_node_k, c.read_u16());
  ASSIGN_OR_RETURN(sb.group_internal_node_k, c.read_u16());
  ASSIGN_OR_RETURN(sb.consistency_flags, c.read_u32());
  // Version 1 has four more bytes before the addresses; unless they are consumed, every later
  // field would be read from the wrong place.
  if (version == 1) {
    ASSIGN_OR_RETURN(sb.indexed_storage_k, c.read_u16());
    RETURN_IF_ERROR(c.skip(2));
  }
  const uint8_t o = sb.offset_size;
  ASSIGN_OR_RETURN(sb.base_address, c.read_offset(o));
  ASSIGN_OR_RETURN(sb.free_space_address, c.read_offset(o));
  ASSIGN_OR_RETURN(sb.end_of_file_address, c.read_offset(o));
  ASSIGN_OR_RETURN(sb.driver_info_address, c.read_offset(o));
  ASSIGN_OR_RETURN(sb.root_symbol_table_entry, SymbolTableEntry::parse(c, o, sb.length_size));
  return sb;
}

Result<Superblock> parse_v2_v3(ByteCursor& c, uint8_t version) {
  Superblock sb;
  sb.version = version;
  ASSIGN_OR_RETURN(sb.offset_size, c.read_u8());
  ASSIGN_OR_RETURN(sb.length_size, c.read_u8());
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  sb.consistency_flags = flags;
  const uint8_t o = sb.offset_size;
  ASSIGN_OR_RETURN(sb.base_address, c.read_offset(o));
  ASSIGN_OR_RETURN(uint64_t extension, c.read_offset(o));
  // The undefined address, which depends on the offset width, means there is no extension, so the
  // optional stays empty.
  if (extension != undefined_address(o)) sb.extension_address = extension;
  ASSIGN_OR_RETURN(sb.end_of_file_address, c.read_offset(o));
  ASSIGN_OR_RETURN(sb.root_object_header_address, c.read_offset(o));
  // Taken before the checksum is read, so the hash covers everything from the signature up to it:
  // 12 + 4 * 8 = 44 bytes with 8-byte offsets.
  const size_t covered = c.pos();
  ASSIGN_OR_RETURN(uint32_t stored, c.read_u32());
  const uint32_t computed = lookup3_hash(c.data(), covered);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return sb;
}

}  // namespace

Result<Superblock> Superblock::parse(std::span<const uint8_t> bytes) {
  ByteCursor c(bytes);
  // Moving the cursor past the signature, rather than cutting it off, keeps positions counted from
  // it, as the checksum in parse_v2_v3 requires.
  c.set_pos(8);
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version <= 1) return parse_v0_v1(c, version);
  if (version <= 3) return parse_v2_v3(c, version);
  return err(Hdf5Error::UnsupportedSuperblockVersion(version));
}

Result<uint64_t> find_signature(const Storage& storage) {
  const uint64_t len = storage.len();
  // Also keeps `len - 8` below from wrapping.
  if (len < 8) return err(Hdf5Error::InvalidMagic());
  auto is_signature = [&](uint64_t at) -> Result<bool> {
    ASSIGN_OR_RETURN(ByteView v, storage.read_at(at, 8));
    return common::load_le64(v.data()) == kHdf5Signature;
  };
  ASSIGN_OR_RETURN(bool at_zero, is_signature(0));
  if (at_zero) return uint64_t{0};
  // Candidates double while 8 bytes still fit: a 2048-byte file is tested at 0, 512 and 1024. A
  // failed read ends the search with its error.
  for (uint64_t at = 512; at <= len - 8; at *= 2) {
    ASSIGN_OR_RETURN(bool found, is_signature(at));
    if (found) return at;
    // Doubling past this point would wrap to 0, and the loop would then never end.
    if (at > (UINT64_MAX >> 1)) break;
  }
  return err(Hdf5Error::InvalidMagic());
}

}  // namespace hdf5
