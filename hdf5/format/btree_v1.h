// Version 1 B-trees ("TREE"): the member index of old-style groups and the chunk index of chunked datasets
// whose layout message predates version 4. The reader always walks the whole tree and hands back the leaf
// entries in key order; the callers give the entries their meaning (a chunk tree as a chunk index:
// chunk_index/btree_chunks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/address.h"
#include "hdf5/base/error.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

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

// Which chunk keys of a chunk tree's leaves a walk keeps; empty keeps every one. The test runs on each leaf
// entry as it is read, so that the skipped keys are never copied out.
using BTreeV1ChunkFilter = std::function<bool(const BTreeV1ChunkKey&)>;

// Group trees: ndims absent. Chunk trees: ndims = number of chunk dimensions (the dataset rank), and
// optionally a filter on their keys (chunk_index/btree_chunks.h walks chunk trees with a window).
Result<std::vector<BTreeV1Entry>> walk_btree_v1(const Storage& storage, uint8_t offset_size, uint8_t length_size,
                                                std::optional<uint32_t> ndims, uint64_t root_address,
                                                const BTreeV1ChunkFilter& keep = {});

}  // namespace hdf5
