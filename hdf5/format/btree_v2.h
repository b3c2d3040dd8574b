// Version 2 B-trees ("BTHD", "BTIN", "BTLF"): the name and creation-order indexes of dense links and
// attributes, and the version 2 B-tree chunk index. The whole tree is read and its records come back in
// key order, optionally filtered (to the chunks of a window: chunk_index/btree_chunks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "hdf5/base/address.h"
#include "hdf5/base/result.h"
#include "hdf5/base/error.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct BTreeV2Header {
  uint64_t root_address = 0;
  uint64_t total_records = 0;
  uint32_t node_size = 0;
  uint16_t record_size = 0;
  uint16_t depth = 0;
  uint16_t root_records = 0;
  uint8_t record_type = 0;
  uint8_t split_percent = 0;
  uint8_t merge_percent = 0;

  static Result<BTreeV2Header> read(const Storage& storage, uint64_t address,
                                                       uint8_t offset_size, uint8_t length_size);
};

// Record types the reader decodes; every other type comes back raw.
inline constexpr uint8_t kBTreeV2LinkName = 5;
inline constexpr uint8_t kBTreeV2LinkCreationOrder = 6;
inline constexpr uint8_t kBTreeV2AttributeName = 8;
inline constexpr uint8_t kBTreeV2AttributeCreationOrder = 9;
inline constexpr uint8_t kBTreeV2Chunk = 10;
inline constexpr uint8_t kBTreeV2FilteredChunk = 11;
// The deepest tree accepted: far beyond any tree a real file holds (each level multiplies the capacity by
// the fan-out), and small enough that a damaged depth cannot drive the walk into the ground.
inline constexpr uint16_t kBTreeV2MaxDepth = 32;

struct BTreeV2LinkName {
  uint32_t hash = 0;
  std::vector<uint8_t> heap_id;
};
struct BTreeV2LinkCreationOrder {
  uint64_t creation_order = 0;
  std::vector<uint8_t> heap_id;
};
struct BTreeV2AttributeName {
  std::vector<uint8_t> heap_id;
  uint8_t flags = 0;
  uint32_t creation_order = 0;
  uint32_t hash = 0;
};
struct BTreeV2AttributeCreationOrder {
  std::vector<uint8_t> heap_id;
  uint8_t flags = 0;
  uint32_t creation_order = 0;
};
struct BTreeV2Chunk {
  uint64_t address = 0;
  std::vector<uint64_t> scaled_offsets;
};
struct BTreeV2FilteredChunk {
  uint64_t address = 0;
  uint64_t chunk_size = 0;
  uint32_t filter_mask = 0;
  std::vector<uint64_t> scaled_offsets;
};
struct BTreeV2Raw {
  uint8_t record_type = 0;
  std::vector<uint8_t> bytes;
};

using BTreeV2Record = std::variant<BTreeV2LinkName, BTreeV2LinkCreationOrder, BTreeV2AttributeName,
                                   BTreeV2AttributeCreationOrder, BTreeV2Chunk, BTreeV2FilteredChunk,
                                   BTreeV2Raw>;

// Heap ID length of a record type, derived from the record size (0 for types without a heap ID).
uint64_t btree_v2_heap_id_length(uint8_t record_type, uint16_t record_size);

// Widths in bytes of the child record count and of the total record count (0 below depth 2) in the child
// entries of an internal node at `depth` >= 1.
struct BTreeV2PointerWidths {
  unsigned count = 1;
  unsigned total = 0;
};
BTreeV2PointerWidths btree_v2_pointer_widths(uint32_t node_size, uint16_t record_size, uint8_t offset_size,
                                             uint16_t depth);

// Decodes one record at the cursor and leaves the cursor at the record's end. `rank` (the dataset's number of
// dimensions) is needed for filtered chunk records, whose chunk-size field width follows from it.
Result<BTreeV2Record> decode_btree_v2_record(std::span<const uint8_t> record,
                                                                uint8_t record_type, uint8_t offset_size,
                                                                std::optional<uint32_t> rank);

// Which records a collection keeps; empty keeps every one. The test runs on each record as it is decoded,
// in leaves and internal nodes alike; a collection with a filter does not compare its count with the
// header's total.
using BTreeV2RecordFilter = std::function<bool(const BTreeV2Record&)>;

// Group and attribute listings pass no filter and no rank; chunk indexes pass the dataset rank and, to
// restrict the result, a filter (chunk_index/btree_chunks.h collects chunk records with a window).
Result<std::vector<BTreeV2Record>> collect_btree_v2_records(
    const Storage& storage, const BTreeV2Header& header, uint8_t offset_size, uint8_t length_size,
    const BTreeV2RecordFilter& keep = {}, std::optional<uint32_t> rank = std::nullopt);

}  // namespace hdf5
