/*
 * Reads a version 2 B-tree into a flat list of decoded records. BTreeV2Header::read comes first,
 * as its node size, record size, depth and counts drive everything after it.
 * collect_btree_v2_records checks those values and starts at the root with a leaf or an internal
 * node, depending on the depth. The recursion shares one Collect, which holds the running record
 * count and the output. Nodes do not store their own record count or depth, so both are handed
 * down from the parent, and the first error discards all that was gathered.
 */
#include "hdf5/format/btree_v2.h"

#include <cstring>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/bytes.h"
#include "hdf5/base/storage.h"
#include "hdf5/base/checksum.h"

namespace hdf5 {
namespace {

// Signature (4), version (1), record type (1) and the trailing checksum (4) of every node.
constexpr uint64_t kNodeOverhead = 10;

// The fewest bytes, from 1 to 8, that hold x: 0 and 255 need one, 256 needs two. The n < 8 test
// also keeps the shift below 64, where it would be undefined.
unsigned bytes_to_hold(uint64_t x) {
  unsigned n = 1;
  while (n < 8 && (x >> (8 * n)) != 0) ++n;
  return n;
}

using common::saturating_add;
using common::saturating_mul;

// The checksum sits right after the last byte in use, not at the end of the node, so callers pass
// the cursor position once all records and child entries are read. A node too short to hold the
// four bytes is reported as a premature end.
Result<void> verify_checksum(std::span<const uint8_t> node, uint64_t covered) {
  if (covered + 4 > node.size()) return err(Hdf5Error::UnexpectedEof(covered, 4, node.size() - std::min<uint64_t>(covered, node.size())));
  const uint32_t stored = common::load_le32(node.data() + covered);
  const uint32_t computed = lookup3_hash(node.data(), covered);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return {};
}

// State of one collection, passed by reference through the recursion. The header and the filter
// are held by reference and must outlive it.
struct Collect {
  const Storage& storage;
  const BTreeV2Header& header;
  uint8_t offset_size;
  uint8_t length_size;
  const BTreeV2RecordFilter& keep;
  std::optional<uint32_t> rank;
  uint64_t gathered = 0;  // every record decoded, kept or not
  std::vector<BTreeV2Record> out;
};

// Counts a decoded record against the header's total, so that a damaged tree (children shared between
// parents, counts larger than the nodes) ends as soon as it yields more than it declared.
Result<void> count_record(Collect& c) {
  // The count rises before the test, so with a declared total of 10 the eleventh record fails.
  if (++c.gathered > c.header.total_records) {
    return err(Hdf5Error::InvalidData(fmt::format("B-tree v2 traversal collected {} records, header declares {}",
                                                  c.gathered, c.header.total_records)));
  }
  return {};
}

// Checks the six bytes that leaf and internal nodes have in common and returns the cursor at the
// first record. The record type must match the header's, because the header's type and record size
// are what the records are decoded with.
Result<ByteCursor> open_node(Collect& c, std::span<const uint8_t> node, const char* signature, const char* what,
                             const char* kind) {
  ByteCursor cur(node);
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), signature, 4) != 0) return err(Hdf5Error::InvalidBTreeV2Signature(what));
  ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
  if (version != 0) return err(Hdf5Error::UnsupportedBTreeVersion(version));
  ASSIGN_OR_RETURN(uint8_t type, cur.read_u8());
  if (type != c.header.record_type) {
    return err(Hdf5Error::InvalidData(fmt::format("B-tree v2 {} node type mismatch: header says {}, node says {}",
                                                  kind, c.header.record_type, type)));
  }
  return cur;
}

// A record count larger than the node can hold is refused before anything is sized from it.
Result<void> check_capacity(const Collect& c, uint64_t address, uint64_t count) {
  // A 512-byte node leaves 502 bytes, room for 45 records of 11 bytes. For an internal node this
  // is only an upper bound, as its child entries share the space. The division relies on
  // collect_btree_v2_records having refused a record size of 0.
  const uint64_t room = c.header.node_size > kNodeOverhead ? c.header.node_size - kNodeOverhead : 0;
  if (count > room / c.header.record_size) {
    return err(Hdf5Error::InvalidData(
        fmt::format("B-tree v2 node at {:#x} claims {} records, more than its {} bytes hold", address, count,
                    c.header.node_size)));
  }
  return {};
}

// Takes exactly record_size bytes and decodes from that slice alone, so the next record starts at
// the right place however much of this one the decoder uses.
Result<BTreeV2Record> next_record(Collect& c, ByteCursor& cur) {
  ASSIGN_OR_RETURN(auto bytes, cur.read_bytes(c.header.record_size));
  return decode_btree_v2_record(bytes, c.header.record_type, c.offset_size, c.rank);
}

// `count` comes from the parent's child entry, or from the header when the root is a leaf.
Result<void> read_btree_v2_leaf(Collect& c, uint64_t address, uint64_t count) {
  RETURN_IF_ERROR(check_capacity(c, address, count));
  ASSIGN_OR_RETURN(ByteView view, c.storage.read_at(address, c.header.node_size));
  auto node = view.as_slice();
  ASSIGN_OR_RETURN(ByteCursor cur, open_node(c, node, "BTLF", "leaf node", "leaf"));
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(BTreeV2Record rec, next_record(c, cur));
    RETURN_IF_ERROR(count_record(c));
    // Records enter the output before the checksum is verified. That does no harm, because a
    // mismatch fails the whole collection and the output is never returned.
    if (!c.keep || c.keep(rec)) c.out.push_back(std::move(rec));
  }
  RETURN_IF_ERROR(verify_checksum(node, cur.pos()));
  return {};
}

// An internal node stores all its records first and then count + 1 child entries, while key order
// interleaves them: child 0, record 0, child 1 and so on up to the last child. The records are
// therefore held back until the child before them has been walked. `depth` is at least 1, and at 1
// the children are leaves.
Result<void> read_btree_v2_internal(Collect& c, uint64_t address, uint64_t count, uint16_t depth) {
  RETURN_IF_ERROR(check_capacity(c, address, count));
  ASSIGN_OR_RETURN(ByteView view, c.storage.read_at(address, c.header.node_size));
  auto node = view.as_slice();
  ASSIGN_OR_RETURN(ByteCursor cur, open_node(c, node, "BTIN", "internal node", "internal"));
  std::vector<BTreeV2Record> records;
  std::vector<bool> admitted;
  records.reserve(count);
  admitted.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(BTreeV2Record rec, next_record(c, cur));
    // The filter's answer is kept beside the record instead of dropping the record, so that index
    // k still pairs record k with child k, and rejected records are still counted.
    admitted.push_back(!c.keep || c.keep(rec));
    records.push_back(std::move(rec));
  }
  // The widths depend on this node's depth, so they are worked out anew at each level.
  const BTreeV2PointerWidths widths =
      btree_v2_pointer_widths(c.header.node_size, c.header.record_size, c.offset_size, depth);
  struct Child {
    uint64_t address;
    uint64_t records;
  };
  std::vector<Child> children;
  children.reserve(count + 1);
  for (uint64_t k = 0; k <= count; ++k) {
    Child ch{};
    ASSIGN_OR_RETURN(ch.address, cur.read_offset(c.offset_size));
    ASSIGN_OR_RETURN(ch.records, cur.read_uint(widths.count));
    // The subtree total is not used, but it has to be stepped over, or the next child's address
    // would be read from the wrong place.
    if (widths.total != 0) RETURN_IF_ERROR(cur.read_uint(widths.total));
    children.push_back(ch);
  }
  // Verified before any child is followed, so a damaged address or count is caught before it leads
  // to another read.
  RETURN_IF_ERROR(verify_checksum(node, cur.pos()));
  for (uint64_t k = 0; k <= count; ++k) {
    // A child with an undefined address is skipped along with its record count.
    if (!is_undefined_address(children[k].address, c.offset_size)) {
      if (depth == 1) {
        RETURN_IF_ERROR(read_btree_v2_leaf(c, children[k].address, children[k].records));
      } else {
        RETURN_IF_ERROR(read_btree_v2_internal(c, children[k].address, children[k].records,
                                               static_cast<uint16_t>(depth - 1)));
      }
    }
    // The last child has no record after it.
    if (k < count) {
      RETURN_IF_ERROR(count_record(c));
      if (admitted[k]) c.out.push_back(std::move(records[k]));
    }
  }
  return {};
}

// Reads n little-endian 8-byte values. The bytes are fetched before the vector is sized, so a
// failed read allocates nothing for the result.
Result<std::vector<uint64_t>> read_scaled_offsets(ByteCursor& cur, uint64_t n) {
  ASSIGN_OR_RETURN(auto raw, cur.read_bytes(n * 8));
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = common::load_le64(raw.data() + 8 * i);
  return v;
}

Result<std::vector<uint8_t>> read_heap_id(ByteCursor& cur, uint64_t n) {
  ASSIGN_OR_RETURN(auto raw, cur.read_bytes(n));
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

}  // namespace

// What the fixed fields leave of the record: an 11-byte link name record less its 4-byte hash has
// a 7-byte heap ID. For attribute names the 9 bytes are flags (1), creation order (4) and hash
// (4). A record smaller than its fixed fields gives 0 instead of wrapping around.
uint64_t btree_v2_heap_id_length(uint8_t record_type, uint16_t record_size) {
  auto minus = [&](uint64_t fixed) -> uint64_t { return record_size > fixed ? record_size - fixed : 0; };
  switch (record_type) {
    case kBTreeV2LinkName: return minus(4);
    case kBTreeV2LinkCreationOrder: return minus(8);
    case kBTreeV2AttributeName: return minus(9);
    case kBTreeV2AttributeCreationOrder: return minus(5);
    default: return 0;
  }
}

// The child entry of an internal node holds the child's address, its record count in the fewest bytes that
// hold the most records a node one level down can carry, and below depth 2 also the count of the child's
// whole subtree in the fewest bytes that hold the most such a subtree can carry. The capacities grow level
// by level from the leaf capacity, each level's entries counted with their full width.
BTreeV2PointerWidths btree_v2_pointer_widths(uint32_t node_size, uint16_t record_size, uint8_t offset_size,
                                             uint16_t depth) {
  const uint64_t room = node_size > kNodeOverhead ? node_size - kNodeOverhead : 0;
  uint64_t max_records = record_size == 0 ? 0 : room / record_size;  // max(0)
  uint64_t cumulative = max_records;                                  // cum(0)
  // Example for 512-byte nodes, 11-byte records, 8-byte offsets and depth 2: a leaf holds 502 / 11
  // = 45 records and a child entry takes 8 + 1 = 9 bytes, so a node at depth 1 holds (502 - 9) /
  // (11 + 9) = 24. Its subtree holds 25·45 + 24 = 1149, which gives a count width of 1 and a total
  // width of 2. At depth 1 the loop does not run and the leaf capacity alone decides.
  for (uint16_t d = 1; d < depth; ++d) {
    const uint64_t pointer =
        uint64_t{offset_size} + bytes_to_hold(max_records) + (d >= 2 ? bytes_to_hold(cumulative) : 0);
    const uint64_t next_max = room > pointer ? (room - pointer) / (record_size + pointer) : 0;
    // One more child than records, each with a full subtree, plus the node's own records.
    // Saturating keeps a deep tree's capacity at the maximum, where wrapping could yield a small
    // number and too narrow a field.
    cumulative = saturating_add(saturating_mul(next_max + 1, cumulative), next_max);
    max_records = next_max;
  }
  BTreeV2PointerWidths w;
  w.count = bytes_to_hold(max_records);
  w.total = depth >= 2 ? bytes_to_hold(cumulative) : 0;
  return w;
}

// The record's length matters as much as its bytes: heap ID lengths, the number of scaled offsets
// and the chunk-size width are derived from it. The slice must therefore be exactly one record.
Result<BTreeV2Record> decode_btree_v2_record(std::span<const uint8_t> record,
                                                                uint8_t record_type, uint8_t offset_size,
                                                                std::optional<uint32_t> rank) {
  const uint64_t size = record.size();
  const uint64_t h = btree_v2_heap_id_length(record_type, static_cast<uint16_t>(size));
  ByteCursor cur(record);
  switch (record_type) {
    case kBTreeV2LinkName: {
      BTreeV2LinkName r;
      ASSIGN_OR_RETURN(r.hash, cur.read_u32());
      ASSIGN_OR_RETURN(r.heap_id, read_heap_id(cur, h));
      return BTreeV2Record{std::move(r)};
    }
    case kBTreeV2LinkCreationOrder: {
      BTreeV2LinkCreationOrder r;
      // This creation order is 8 bytes wide; the one in attribute records is 4.
      ASSIGN_OR_RETURN(auto co, cur.read_bytes(8));
      r.creation_order = common::load_le64(co.data());
      ASSIGN_OR_RETURN(r.heap_id, read_heap_id(cur, h));
      return BTreeV2Record{std::move(r)};
    }
    case kBTreeV2AttributeName: {
      BTreeV2AttributeName r;
      ASSIGN_OR_RETURN(r.heap_id, read_heap_id(cur, h));
      ASSIGN_OR_RETURN(r.flags, cur.read_u8());
      ASSIGN_OR_RETURN(r.creation_order, cur.read_u32());
      ASSIGN_OR_RETURN(r.hash, cur.read_u32());
      return BTreeV2Record{std::move(r)};
    }
    case kBTreeV2AttributeCreationOrder: {
      BTreeV2AttributeCreationOrder r;
      ASSIGN_OR_RETURN(r.heap_id, read_heap_id(cur, h));
      ASSIGN_OR_RETURN(r.flags, cur.read_u8());
      ASSIGN_OR_RETURN(r.creation_order, cur.read_u32());
      return BTreeV2Record{std::move(r)};
    }
    case kBTreeV2Chunk: {
      BTreeV2Chunk r;
      ASSIGN_OR_RETURN(r.address, cur.read_offset(offset_size));
      // Without a chunk-size field the rank follows from the length: a 24-byte record with an
      // 8-byte address leaves 16 bytes, which are two offsets.
      ASSIGN_OR_RETURN(r.scaled_offsets, read_scaled_offsets(cur, (size - cur.pos()) / 8));
      return BTreeV2Record{std::move(r)};
    }
    case kBTreeV2FilteredChunk: {
      if (!rank) return err(Hdf5Error::InvalidData("B-tree v2 filtered chunk records need the dataset rank"));
      // The chunk-size field takes what the address, the filter mask and one scaled offset per dimension
      // leave of the record.
      const int64_t width = static_cast<int64_t>(size) - offset_size - 4 - 8 * static_cast<int64_t>(*rank);
      // At rank 2 with 8-byte addresses, a 30-byte record leaves 30 - 8 - 4 - 16 = 2 bytes. The
      // arithmetic is signed so that a record too short for the rank comes out negative and is
      // refused here, instead of wrapping to a huge width.
      if (width < 1 || width > 8) {
        return err(Hdf5Error::InvalidData(
            fmt::format("B-tree v2 filtered chunk record of {} bytes leaves {} bytes for the chunk size at rank {}",
                        size, width, *rank)));
      }
      BTreeV2FilteredChunk r;
      ASSIGN_OR_RETURN(r.address, cur.read_offset(offset_size));
      ASSIGN_OR_RETURN(r.chunk_size, cur.read_uint(static_cast<unsigned>(width)));
      ASSIGN_OR_RETURN(r.filter_mask, cur.read_u32());
      ASSIGN_OR_RETURN(r.scaled_offsets, read_scaled_offsets(cur, *rank));
      return BTreeV2Record{std::move(r)};
    }
    default:
      // An unknown type is not an error: its bytes are copied unchanged, together with the type.
      return BTreeV2Record{BTreeV2Raw{record_type, std::vector<uint8_t>(record.begin(), record.end())}};
  }
}

Result<BTreeV2Header> BTreeV2Header::read(const Storage& storage, uint64_t address,
                                                             uint8_t offset_size, uint8_t length_size) {
  // The 22 bytes are signature (4), version (1), record type (1), node size (4), record size (2),
  // depth (2), split and merge percent (1 each), root record count (2) and checksum (4). With
  // 8-byte offsets and lengths the header takes 38 bytes.
  const uint64_t size = uint64_t{offset_size} + length_size + 22;
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(address, size));
  auto bytes = view.as_slice();
  ByteCursor cur(bytes);
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), "BTHD", 4) != 0) return err(Hdf5Error::InvalidBTreeV2Signature("header"));
  ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
  if (version != 0) return err(Hdf5Error::UnsupportedBTreeVersion(version));
  BTreeV2Header h;
  ASSIGN_OR_RETURN(h.record_type, cur.read_u8());
  ASSIGN_OR_RETURN(h.node_size, cur.read_u32());
  ASSIGN_OR_RETURN(h.record_size, cur.read_u16());
  ASSIGN_OR_RETURN(h.depth, cur.read_u16());
  ASSIGN_OR_RETURN(h.split_percent, cur.read_u8());
  ASSIGN_OR_RETURN(h.merge_percent, cur.read_u8());
  ASSIGN_OR_RETURN(h.root_address, cur.read_offset(offset_size));
  ASSIGN_OR_RETURN(h.root_records, cur.read_u16());
  ASSIGN_OR_RETURN(h.total_records, cur.read_length(length_size));
  // Taken before the stored checksum is read, since the sum covers everything ahead of itself and
  // not its own four bytes.
  const uint64_t covered = cur.pos();
  ASSIGN_OR_RETURN(uint32_t stored, cur.read_u32());
  const uint32_t computed = lookup3_hash(bytes.data(), covered);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return h;
}

Result<std::vector<BTreeV2Record>> collect_btree_v2_records(
    const Storage& storage, const BTreeV2Header& header, uint8_t offset_size, uint8_t length_size,
    const BTreeV2RecordFilter& keep, std::optional<uint32_t> rank) {
  const bool undefined_root = is_undefined_address(header.root_address, offset_size);
  // Comes before the root address is judged, because an empty tree may have an undefined root.
  if (header.total_records == 0 && header.root_records == 0) return std::vector<BTreeV2Record>{};
  if (undefined_root) return err(Hdf5Error::InvalidData("non-empty B-tree v2 has an undefined root address"));
  // Both being zero was handled above, so here exactly one of them is.
  if (header.total_records == 0 || header.root_records == 0) {
    return err(Hdf5Error::InvalidData(fmt::format("inconsistent B-tree v2 counts: root has {}, tree declares {} total",
                                                  header.root_records, header.total_records)));
  }
  if (header.depth > kBTreeV2MaxDepth) {
    return err(Hdf5Error::InvalidData(
        fmt::format("B-tree v2 depth {} exceeds the supported {} levels", header.depth, kBTreeV2MaxDepth)));
  }
  // check_capacity divides by the record size, so 0 has to be refused before the first node is
  // read.
  if (header.record_size == 0) return err(Hdf5Error::InvalidData("B-tree v2 record size is 0"));
  Collect c{storage, header, offset_size, length_size, keep, rank, 0, {}};
  if (header.depth == 0) {
    RETURN_IF_ERROR(read_btree_v2_leaf(c, header.root_address, header.root_records));
  } else {
    RETURN_IF_ERROR(read_btree_v2_internal(c, header.root_address, header.root_records, header.depth));
  }
  // count_record has already stopped any excess, so only a shortfall can show up here, for
  // instance after a child with an undefined address was skipped.
  if (!keep && c.gathered != header.total_records) {
    return err(Hdf5Error::InvalidData(fmt::format("B-tree v2 traversal collected {} records, header declares {}",
                                                  c.gathered, header.total_records)));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  return std::move(c.out);
}

}  // namespace hdf5
