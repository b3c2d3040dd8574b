// The superblock (versions 0 to 3) and the symbol table entry it holds for the root group.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "hdf5/base/address.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

// The HDF5 format signature as a little-endian 64-bit value (bytes 89 48 44 46 0D 0A 1A 0A).
inline constexpr uint64_t kHdf5Signature = 0x0A1A0A0D46444889ull;

struct SymbolTableEntry {
  // Present when cache_type is 1: the group's B-tree and local heap, cached in the scratch pad.
  std::optional<uint64_t> btree_address;
  std::optional<uint64_t> local_heap_address;
  uint64_t link_name_offset = 0;
  uint64_t object_header_address = 0;
  std::array<uint8_t, 16> scratch{};
  uint32_t cache_type = 0;

  // One entry at the cursor's position (L + O + 24 bytes); the cursor ends after the 16 scratch-pad bytes.
  static Result<SymbolTableEntry> parse(ByteCursor& cursor, uint8_t offset_size, uint8_t length_size);

  bool operator==(const SymbolTableEntry&) const = default;
};

struct Superblock {
  std::optional<uint64_t> root_object_header_address;   // versions 2 and 3
  std::optional<uint64_t> extension_address;            // versions 2 and 3, when defined
  std::optional<SymbolTableEntry> root_symbol_table_entry;  // versions 0 and 1
  uint64_t base_address = 0;
  uint64_t free_space_address = ~uint64_t{0};
  uint64_t end_of_file_address = 0;
  uint64_t driver_info_address = ~uint64_t{0};
  uint32_t consistency_flags = 0;
  uint16_t group_leaf_node_k = 0;
  uint16_t group_internal_node_k = 0;
  uint16_t indexed_storage_k = 0;
  uint8_t version = 0;
  uint8_t offset_size = 8;
  uint8_t length_size = 8;

  // Decodes a superblock from `bytes`, which start at the signature (positions and error offsets count
  // from its first byte).
  static Result<Superblock> parse(std::span<const uint8_t> bytes);

  // The root group's object header address, from whichever of the two forms the version has.
  uint64_t root_address() const {
    return root_object_header_address ? *root_object_header_address
                                      : root_symbol_table_entry->object_header_address;
  }
};

// The file offset of the signature: 0, or 512, 1024, 2048, ... behind a user block.
Result<uint64_t> find_signature(const Storage& storage);

}  // namespace hdf5
