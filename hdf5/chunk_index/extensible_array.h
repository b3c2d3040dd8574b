// The extensible array chunk index of datasets with one unlimited dimension: a header ("EAHD"), an index
// block ("EAIB") holding the first entries and the first data block addresses, secondary blocks ("EASB")
// holding later data block addresses, and data blocks ("EADB") holding entries, directly or in pages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/chunk_index/fixed_array.h"

namespace hdf5::detail {

struct ExtensibleArrayHeader {
  uint8_t client_id = 0;
  uint8_t element_size = 0;
  uint8_t max_elements_bits = 0;
  uint8_t index_block_elements = 0;
  uint8_t data_block_min_elements = 0;
  uint8_t secondary_block_min_pointers = 0;
  uint8_t page_bits = 0;
  uint64_t max_index_set = 0;
  uint64_t index_block_address = 0;
};

struct SuperBlockInfo {
  uint64_t data_blocks = 0;
  uint64_t block_elements = 0;
};

struct SecondaryBlock {
  std::vector<uint64_t> data_block_addresses;
  std::vector<uint8_t> page_bitmap;  // empty unless the data blocks are paged
};

Result<ExtensibleArrayHeader> read_extensible_array_header(const IndexSource& src, uint64_t address);

// The super block table: super blocks 0, 1, ... while the running element index (from I) is below the
// maximum index set, at most 64.
std::vector<SuperBlockInfo> extensible_array_super_blocks(const ExtensibleArrayHeader& h);

Result<std::vector<ChunkIndexEntry>> parse_extensible_array_elements(ByteCursor& cursor, uint64_t count,
                                                                     bool filtered, uint8_t offset_size,
                                                                     uint8_t element_size);

Result<SecondaryBlock> read_extensible_array_secondary_block(const Storage& storage, uint64_t address,
                                                             const SuperBlockInfo& info, uint8_t offset_size,
                                                             uint8_t block_offset_width, uint8_t page_bits);

Result<std::vector<ChunkLocation>> extensible_array_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                                    std::span<const uint64_t> chunk,
                                                                    const ChunkGrid& grid, const ChunkWindow* window);

}  // namespace hdf5::detail
