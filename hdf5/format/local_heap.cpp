/*
 * Decodes local heap headers and symbol table nodes from positioned reads of the storage. A node
 * yields entries whose link_name_offset is an offset into a heap's data segment, and string_at
 * turns such an offset into text. It needs a heap filled by LocalHeap::read, since it relies on
 * the segment's address and size, and it goes back to the storage on each call. Failures come back
 * as error results.
 */
#include "hdf5/format/local_heap.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "common/utf8.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

Result<LocalHeap> LocalHeap::read(const Storage& storage, uint64_t address, uint8_t offset_size,
                                                     uint8_t length_size) {
  // Signature, version and three skipped bytes make 8, then come two lengths and one offset: 32
  // bytes when both sizes are 8.
  const uint64_t size = 8 + 2 * uint64_t{length_size} + offset_size;
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(address, size));
  ByteCursor cur(view.as_slice());
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), "HEAP", 4) != 0) return err(Hdf5Error::InvalidLocalHeapSignature());
  ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
  if (version != 0) return err(Hdf5Error::UnsupportedLocalHeapVersion(version));
  RETURN_IF_ERROR(cur.skip(3));
  LocalHeap heap;
  ASSIGN_OR_RETURN(heap.data_segment_size, cur.read_length(length_size));
  ASSIGN_OR_RETURN(heap.free_list_offset, cur.read_length(length_size));
  ASSIGN_OR_RETURN(heap.data_segment_address, cur.read_offset(offset_size));
  return heap;
}

Result<std::string> LocalHeap::string_at(const Storage& storage, uint64_t offset) const {
  const auto at = common::checked_add(data_segment_address, offset);
  // The offset must lie inside the segment, which also keeps the subtraction below from wrapping;
  // an empty segment refuses every offset.
  if (offset >= data_segment_size || !at) return err(Hdf5Error::OffsetOutOfBounds(offset));
  // A name's length is not stored, so the rest of the segment is read: offset 8 in an 88-byte
  // segment reads 80 bytes. The search for the NUL thus cannot run past the segment.
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(*at, data_segment_size - offset));
  auto bytes = view.as_slice();
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (!nul) return err(Hdf5Error::InvalidData("local heap string missing null terminator"));
  std::string_view name(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<const uint8_t*>(nul) - bytes.data());
  if (auto fault = common::utf8_check(name)) {
    return err(Hdf5Error::InvalidData(fmt::format("invalid UTF-8 in local heap string: {}", fault->message())));
  }
  return std::string(name);
}

Result<SymbolTableNode> SymbolTableNode::read(const Storage& storage, uint64_t address, uint8_t offset_size,
                                              uint8_t length_size) {
  const uint64_t entry_size = uint64_t{length_size} + offset_size + 24;
  ASSIGN_OR_RETURN(ByteView head, storage.read_at(address, 8 + 2 * uint64_t{offset_size}));
  auto hb = head.as_slice();
  if (std::memcmp(hb.data(), "SNOD", 4) != 0) {
    return err(Hdf5Error::InvalidData(fmt::format("expected SNOD signature at offset {:#x}", address)));
  }
  if (hb[4] != 1) return err(Hdf5Error::InvalidData(fmt::format("unsupported symbol table node version {}", hb[4])));
  // The entry count decides how much to read, hence a first short read and then a second of the
  // whole node. With 8-byte sizes an entry takes 40 bytes, so 3 entries give 8 + 120 = 128. The
  // 16-bit count held in 64 bits keeps the product from overflowing.
  const uint64_t n = common::load_le16(hb.data() + 6);
  ASSIGN_OR_RETURN(ByteView whole, storage.read_at(address, 8 + n * entry_size));
  ByteCursor cur(whole.as_slice());
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), "SNOD", 4) != 0) return err(Hdf5Error::InvalidSymbolTableNodeSignature());
  ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
  if (version != 1) return err(Hdf5Error::UnsupportedSymbolTableNodeVersion(version));
  RETURN_IF_ERROR(cur.skip(1));
  ASSIGN_OR_RETURN(uint16_t count, cur.read_u16());
  SymbolTableNode node;
  node.entries.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(SymbolTableEntry e, SymbolTableEntry::parse(cur, offset_size, length_size));
    node.entries.push_back(std::move(e));
  }
  return node;
}

}  // namespace hdf5
