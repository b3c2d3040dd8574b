// The fixed array chunk index: a header ("FAHD") and one data block ("FADB") holding one entry per chunk,
// directly or in pages. Entry k belongs to the chunk whose grid index (ChunkGrid) is k.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/base/storage.h"
#include "hdf5/chunk_index/index_source.h"

namespace hdf5::detail {

// One entry of a fixed or extensible array; size and mask are 0 for unfiltered entries.
struct ChunkIndexEntry {
  uint64_t address = 0;
  uint64_t chunk_size = 0;
  uint32_t filter_mask = 0;
};

struct FixedArrayHeader {
  uint8_t client_id = 0;
  uint8_t entry_size = 0;
  uint8_t page_bits = 0;
  uint64_t max_entries = 0;
  uint64_t data_block_address = 0;
};

// The structures of both arrays open alike: a signature, a version byte (0 is the only one), and in every
// block the client id and the address of the array's header. `signature`'s family (FA or EA) gives the
// error kind; `what` names the structure ("header", "data block", ...) in the messages.
Result<void> read_array_preamble(ByteCursor& c, const char* signature, const char* what);
// read_array_preamble and the two fields that follow in every block.
Result<void> read_array_block_prefix(ByteCursor& c, const char* signature, const char* what, uint8_t offset_size);

// `count` entries at the cursor. Filtered entries need E >= O + 4, else InvalidData `size_error`.
// Pieces the fixed and the extensible array share: whether a block of `entries` entries is split into pages
// of 2^page_bits, a page's bit in a page-initialisation bitmap, and one located chunk from an entry.
bool array_is_paged(uint8_t page_bits, uint64_t entries);
bool page_bit_set(std::span<const uint8_t> bitmap, uint64_t b);
void append_chunk_location(std::vector<ChunkLocation>& out, std::span<const uint64_t> coord,
                           std::span<const uint64_t> chunk, const ChunkIndexEntry& e, bool filtered);

Result<std::vector<ChunkIndexEntry>> parse_fixed_array_elements(ByteCursor& cursor, uint64_t count, bool filtered,
                                                                uint8_t offset_size, uint8_t entry_size,
                                                                const char* size_error = "invalid fixed array entry size");

Result<FixedArrayHeader> read_fixed_array_header(const IndexSource& src, uint64_t address);

// The stored chunks of the index at `index_address`: all of them without a window (in increasing entry
// index), or those of the window's coordinates (row-major over the window).
Result<std::vector<ChunkLocation>> fixed_array_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                               std::span<const uint64_t> chunk,
                                                               const ChunkGrid& grid, const ChunkWindow* window);

}  // namespace hdf5::detail
