// Version 1 B-trees ("TREE"): the member index of old-style groups and the chunk index of chunked datasets
// whose layout message predates version 4. The reader always walks the whole tree and hands back the leaf
// entries in key order; the callers give the entries their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/address.h"
#include "hdf5/base/error.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

// The inclusive rectangle of chunk coordinates (element offset / chunk dimension) that a selection touches.
struct ChunkWindow {
  std::vector<uint64_t> first;
  std::vector<uint64_t> last;
};

struct BTreeV1GroupKey {
  uint64_t heap_offset = 0;  // offset of a member name in the group's local heap
};

struct BTreeV1ChunkKey {
  uint32_t chunk_size = 0;   // stored bytes of the chunk
  uint32_t filter_mask = 0;  // bit i set: filter i of the pipeline was skipped for this chunk
  std::vector<uint64_t> offsets;  // element offsets, one per dimension, then 0 for the element itself
};

using BTreeV1Key = std::variant<BTreeV1GroupKey, BTreeV1ChunkKey>;

struct BTreeV1Node {
  uint8_t node_type = 0;
  uint8_t level = 0;
  uint16_t entries_used = 0;
  uint64_t left_sibling = 0;
  uint64_t right_sibling = 0;
  std::vector<BTreeV1Key> keys;     // entries_used + 1
  std::vector<uint64_t> children;   // entries_used

  static Result<BTreeV1Node> parse(std::span<const uint8_t> bytes, uint8_t offset_size,
                                                      uint8_t length_size, std::optional<uint32_t> ndims);
};

// One leaf entry: key i and child i of its node. The child is a symbol table node address in a group tree
// and a stored chunk's address in a chunk tree.
struct BTreeV1Entry {
  BTreeV1Key key;
  uint64_t child = 0;
};

// Group trees: ndims absent, no chunk dimensions, no window. Chunk trees: ndims = number of chunk dimensions
// (the dataset rank), the chunk dimensions, and optionally the window of the selection.
Result<std::vector<BTreeV1Entry>> walk_btree_v1(const Storage& storage, uint8_t offset_size,
                                                                   uint8_t length_size,
                                                                   std::optional<uint32_t> ndims,
                                                                   std::span<const uint32_t> chunk_dims,
                                                                   const ChunkWindow* window,
                                                                   uint64_t root_address);

bool chunk_key_in_window(const ChunkWindow* window, std::span<const uint64_t> offsets,
                         std::span<const uint32_t> chunk_dims);

}  // namespace hdf5
