/*
 * Flattens a version 1 B-tree into a list of its leaf entries. walk_btree_v1 sets up one Walk that
 * the whole recursion shares, and read_btree_v1_node reads each node in two steps: a fixed prefix
 * that tells the node's size, then all of it for BTreeV1Node::parse to decode. Leaves append their
 * entries in stored order, while inner nodes only lead on to their children. The sibling addresses
 * are decoded but not followed. The first error ends the walk, and the entries gathered so far are
 * dropped with it.
 */
#include "hdf5/format/btree_v1.h"

#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "hdf5/base/storage.h"

namespace hdf5 {
namespace {

constexpr uint8_t kGroupNode = 0;
constexpr uint8_t kChunkNode = 1;

// Bytes one key takes in a node: a group key is a single length field, a chunk key at rank 2 takes
// 8 + 8·3 = 32 bytes. An unknown node type, or a chunk node without ndims, is refused here.
Result<uint64_t> key_size(uint8_t node_type, uint8_t length_size, std::optional<uint32_t> ndims) {
  if (node_type == kGroupNode) return uint64_t{length_size};
  if (node_type == kChunkNode) {
    if (!ndims) return err(Hdf5Error::InvalidData("ndims required for raw data chunk B-tree keys"));
    // chunk size, filter mask, then one 8-byte offset per dimension and one for the element
    return 8 + 8 * (uint64_t{*ndims} + 1);
  }
  return err(Hdf5Error::InvalidData(fmt::format("unknown v1 B-tree node type: {}", node_type)));
}

// Dereferences ndims unchecked for chunk keys, so key_size must have accepted the node type first,
// as it has in parse.
Result<BTreeV1Key> read_btree_v1_key(ByteCursor& cur, uint8_t node_type, uint8_t length_size,
                                     std::optional<uint32_t> ndims) {
  if (node_type == kGroupNode) {
    ASSIGN_OR_RETURN(uint64_t off, cur.read_length(length_size));
    return BTreeV1Key{BTreeV1GroupKey{off}};
  }
  BTreeV1ChunkKey key;
  ASSIGN_OR_RETURN(key.chunk_size, cur.read_u32());
  ASSIGN_OR_RETURN(key.filter_mask, cur.read_u32());
  const uint64_t n = uint64_t{*ndims} + 1;
  ASSIGN_OR_RETURN(auto raw, cur.read_bytes(n * 8));
  key.offsets.resize(n);
  for (uint64_t i = 0; i < n; ++i) key.offsets[i] = common::load_le64(raw.data() + 8 * i);
  return BTreeV1Key{std::move(key)};
}

struct Walk {
  const Storage& storage;
  uint8_t offset_size;
  uint8_t length_size;
  std::optional<uint32_t> ndims;
  const BTreeV1ChunkFilter& keep;
  // Every node is read once: with levels strictly decreasing a damaged tree cannot loop, and this keeps a
  // tree whose children are shared between parents from being read over and over.
  std::unordered_set<uint64_t> seen;
};

// `expected_level` is absent for the root; a child must sit exactly one level below its parent.
Result<void> read_btree_v1_node(Walk& w, uint64_t address, std::optional<uint8_t> expected_level,
                                std::vector<BTreeV1Entry>& out) {
  // An undefined address, at the root or in a child slot, adds no entries and is not an error.
  if (is_undefined_address(address, w.offset_size)) return {};
  if (!w.seen.insert(address).second) {
    return err(Hdf5Error::InvalidData(fmt::format("v1 B-tree node at {:#x} is reached twice", address)));
  }
  // Signature (4), node type (1), level (1), entry count (2) and the two sibling addresses: 24
  // bytes with 8-byte offsets.
  const uint64_t prefix = 8 + 2 * uint64_t{w.offset_size};
  ASSIGN_OR_RETURN(ByteView head, w.storage.read_at(address, prefix));
  auto hb = head.as_slice();
  // Tested before the count is used, so that bytes which are no node never size the second read.
  if (std::memcmp(hb.data(), "TREE", 4) != 0) return err(Hdf5Error::InvalidBTreeSignature());
  const uint8_t node_type = hb[4];
  const uint64_t n = common::load_le16(hb.data() + 6);
  ASSIGN_OR_RETURN(uint64_t k, key_size(node_type, w.length_size, w.ndims));
  // n is at most 65535 and k at most 8 + 8·2^32: the product stays far below 2^64.
  const uint64_t size = prefix + n * w.offset_size + (n + 1) * k;
  // With 8-byte offsets, rank 2 and three entries the node takes 24 + 3·8 + 4·32 = 176 bytes.
  ASSIGN_OR_RETURN(ByteView whole, w.storage.read_at(address, size));
  ASSIGN_OR_RETURN(BTreeV1Node node, BTreeV1Node::parse(whole.as_slice(), w.offset_size, w.length_size, w.ndims));
  if (expected_level && node.level != *expected_level) {
    return err(Hdf5Error::InvalidData(fmt::format("v1 B-tree node at {:#x} has level {}, its parent expects {}",
                                                  address, node.level, *expected_level)));
  }
  if (node.level == 0) {
    // The loop runs over the children, so the extra last key never becomes an entry. The filter
    // sees only chunk keys, and it must run before the key is moved out below.
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (auto* ck = std::get_if<BTreeV1ChunkKey>(&node.keys[i])) {
        if (w.keep && !w.keep(*ck)) continue;
      }
      out.push_back(BTreeV1Entry{std::move(node.keys[i]), node.children[i]});
    }
    return {};
  }
  // The level is at least 1 here, so level - 1 cannot wrap. As it fits one byte and falls by one
  // per step, the recursion is at most 256 nodes deep.
  for (uint64_t child : node.children) {
    RETURN_IF_ERROR(read_btree_v1_node(w, child, static_cast<uint8_t>(node.level - 1), out));
  }
  return {};
}

}  // namespace

Result<BTreeV1Node> BTreeV1Node::parse(std::span<const uint8_t> bytes, uint8_t offset_size,
                                                          uint8_t length_size, std::optional<uint32_t> ndims) {
  ByteCursor cur(bytes);
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), "TREE", 4) != 0) return err(Hdf5Error::InvalidBTreeSignature());
  BTreeV1Node node;
  ASSIGN_OR_RETURN(node.node_type, cur.read_u8());
  // Called for its errors alone: it guarantees a known type, and ndims for a chunk node, before
  // any key is read.
  RETURN_IF_ERROR(key_size(node.node_type, length_size, ndims));
  ASSIGN_OR_RETURN(node.level, cur.read_u8());
  ASSIGN_OR_RETURN(node.entries_used, cur.read_u16());
  ASSIGN_OR_RETURN(node.left_sibling, cur.read_offset(offset_size));
  ASSIGN_OR_RETURN(node.right_sibling, cur.read_offset(offset_size));
  node.keys.reserve(node.entries_used + 1u);
  node.children.reserve(node.entries_used);
  for (unsigned i = 0; i < node.entries_used; ++i) {
    ASSIGN_OR_RETURN(BTreeV1Key key, read_btree_v1_key(cur, node.node_type, length_size, ndims));
    node.keys.push_back(std::move(key));
    ASSIGN_OR_RETURN(uint64_t child, cur.read_offset(offset_size));
    node.children.push_back(child);
  }
  // Keys and children alternate and a key closes the list, so n children come with n + 1 keys.
  ASSIGN_OR_RETURN(BTreeV1Key last, read_btree_v1_key(cur, node.node_type, length_size, ndims));
  node.keys.push_back(std::move(last));
  return node;
}

Result<std::vector<BTreeV1Entry>> walk_btree_v1(const Storage& storage, uint8_t offset_size, uint8_t length_size,
                                                std::optional<uint32_t> ndims, uint64_t root_address,
                                                const BTreeV1ChunkFilter& keep) {
  Walk w{storage, offset_size, length_size, ndims, keep, {}};
  std::vector<BTreeV1Entry> out;
  RETURN_IF_ERROR(read_btree_v1_node(w, root_address, std::nullopt, out));
  return out;
}

}  // namespace hdf5
