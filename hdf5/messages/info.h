// The group and attribute bookkeeping messages of newer files: link info (type 2), group info (type 10)
// and attribute info (type 21).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct LinkInfo {
  std::optional<uint64_t> max_creation_index;
  uint64_t fractal_heap_address = 0;
  uint64_t name_index_address = 0;  // the B-tree v2 indexing link names
  std::optional<uint64_t> creation_order_index_address;
  bool track_creation_order = false;
  bool index_creation_order = false;

  static Result<LinkInfo> parse(ByteCursor& cursor, uint8_t offset_size);
  bool operator==(const LinkInfo&) const = default;
};

struct AttributeInfo {
  std::optional<uint16_t> max_creation_index;
  uint64_t fractal_heap_address = 0;
  uint64_t name_index_address = 0;  // the B-tree v2 indexing attribute names
  std::optional<uint64_t> creation_order_index_address;
  bool track_creation_order = false;
  bool index_creation_order = false;

  static Result<AttributeInfo> parse(ByteCursor& cursor, uint8_t offset_size);
  bool operator==(const AttributeInfo&) const = default;
};

struct GroupInfo {
  std::optional<std::pair<uint16_t, uint16_t>> max_compact_min_dense;  // link phase-change values
  std::optional<std::pair<uint16_t, uint16_t>> estimated_entries_name_length;

  static Result<GroupInfo> parse(ByteCursor& cursor);
  bool operator==(const GroupInfo&) const = default;
};

}  // namespace hdf5
