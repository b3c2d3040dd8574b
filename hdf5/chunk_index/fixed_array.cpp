/*
 * Turns a fixed array index into chunk locations. The header is read and its checksum compared
 * first; its counts then fix the data block's layout, which is tested for overflow before any of
 * the block is read. With a window, each wanted entry is fetched at its computed position; without
 * one, the block is read whole and walked front to back with one cursor. Both routes decode
 * entries with the same parser and drop those whose address is undefined.
 */
#include "hdf5/chunk_index/fixed_array.h"

#include <cstring>

#include <fmt/format.h>

#include "hdf5/base/checksum.h"
#include "hdf5/base/overflow.h"

namespace hdf5::detail {

// Helpers shared with the extensible array, whose data blocks and pages are laid out alike.
bool array_is_paged(uint8_t page_bits, uint64_t entries) {
  // The comparison is strict, so a block that just fills one page is not paged: with page_bits 10,
  // 1024 entries lie directly in the block and 1025 are paged. The test against 64 comes before
  // the shift, which is undefined for 64 or more.
  return page_bits != 0 && page_bits < 64 && entries > (uint64_t{1} << page_bits);
}

// Bits run from the high end of each byte: page 10 is byte 1, mask 0x80 >> 2 = 0x20. A page past
// the end of the bitmap counts as not initialised.
bool page_bit_set(std::span<const uint8_t> bitmap, uint64_t b) {
  return b / 8 < bitmap.size() && (bitmap[b / 8] & (0x80u >> (b % 8))) != 0;
}

// Scales grid coordinates to element offsets: coordinate [2, 3] with chunks of 10 by 20 gives [20,
// 60].
void append_chunk_location(std::vector<ChunkLocation>& out, std::span<const uint64_t> coord,
                           std::span<const uint64_t> chunk, const ChunkIndexEntry& e, bool filtered) {
  ChunkLocation loc;
  loc.offsets.resize(coord.size());
  for (size_t i = 0; i < coord.size(); ++i) loc.offsets[i] = coord[i] * chunk[i];
  loc.address = e.address;
  loc.size = filtered ? e.chunk_size : 0;
  loc.filter_mask = filtered ? e.filter_mask : 0;
  out.push_back(std::move(loc));
}

Result<void> read_array_preamble(ByteCursor& c, const char* signature, const char* what) {
  const bool fixed = signature[0] == 'F';
  ASSIGN_OR_RETURN(auto sig, c.read_bytes(4));
  if (std::memcmp(sig.data(), signature, 4) != 0) {
    std::string text = fmt::format("{} signature mismatch", what);
    return err(fixed ? Hdf5Error::InvalidFixedArraySignature(std::move(text))
                     : Hdf5Error::InvalidExtensibleArraySignature(std::move(text)));
  }
  ASSIGN_OR_RETURN(const uint8_t version, c.read_u8());
  if (version != 0) {
    return err(Hdf5Error::Other(
        fmt::format("unsupported {} array {} version {}", fixed ? "fixed" : "extensible", what, version)));
  }
  return {};
}

// Leaves the cursor 6 + offset_size bytes past the start of the block, the same length that the
// chunk listing below computes as prefix.
Result<void> read_array_block_prefix(ByteCursor& c, const char* signature, const char* what, uint8_t offset_size) {
  RETURN_IF_ERROR(read_array_preamble(c, signature, what));
  RETURN_IF_ERROR(c.read_u8());
  RETURN_IF_ERROR(c.read_offset(offset_size));
  return {};
}

namespace {

constexpr uint64_t kNeverInitialised = UINT64_MAX;  // the marker of entries in pages never initialised

}  // namespace

Result<std::vector<ChunkIndexEntry>> parse_fixed_array_elements(ByteCursor& cursor, uint64_t count, bool filtered,
                                                                uint8_t offset_size, uint8_t entry_size,
                                                                const char* size_error) {
  std::vector<ChunkIndexEntry> out;
  // every entry takes at least one byte of the cursor: the count cannot outgrow the bytes at hand
  if (count <= cursor.remaining()) out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    ChunkIndexEntry e;
    ASSIGN_OR_RETURN(e.address, cursor.read_offset(offset_size));
    if (filtered) {
      // A filtered entry is an address, a chunk size and a 4-byte mask, and the size takes
      // whatever width is left: 14-byte entries with 8-byte addresses leave 2 bytes for it. The
      // test keeps that subtraction from going negative.
      if (entry_size < offset_size + 4) return err(Hdf5Error::InvalidData(size_error));
      ASSIGN_OR_RETURN(e.chunk_size, cursor.read_uint(entry_size - offset_size - 4));
      ASSIGN_OR_RETURN(e.filter_mask, cursor.read_u32());
    }
    out.push_back(e);
  }
  return out;
}

Result<FixedArrayHeader> read_fixed_array_header(const IndexSource& src, uint64_t address) {
  // Signature 4, version, client id, entry size and page bits 1 each, checksum 4: 12 bytes besides
  // the length and the offset.
  const uint64_t size = 12 + uint64_t{src.length_size} + src.offset_size;
  ASSIGN_OR_RETURN(const ByteView view, src.storage.read_at(address, size));
  ByteCursor c(view.as_slice());
  RETURN_IF_ERROR(read_array_preamble(c, "FAHD", "header"));
  FixedArrayHeader h;
  ASSIGN_OR_RETURN(h.client_id, c.read_u8());
  ASSIGN_OR_RETURN(h.entry_size, c.read_u8());
  ASSIGN_OR_RETURN(h.page_bits, c.read_u8());
  ASSIGN_OR_RETURN(h.max_entries, c.read_length(src.length_size));
  ASSIGN_OR_RETURN(h.data_block_address, c.read_offset(src.offset_size));
  // The checksum covers all that precedes it, so the length is taken before the stored value is
  // read.
  const size_t body = c.pos();
  ASSIGN_OR_RETURN(const uint32_t stored, c.read_u32());
  const uint32_t computed = lookup3_hash(view.data(), body);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return h;
}

Result<std::vector<ChunkLocation>> fixed_array_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                               std::span<const uint64_t> chunk,
                                                               const ChunkGrid& grid, const ChunkWindow* window) {
  const uint8_t O = src.offset_size;
  ASSIGN_OR_RETURN(const FixedArrayHeader h, read_fixed_array_header(src, index_address));
  std::vector<ChunkLocation> out;
  // No data block means that no chunk is stored: an empty list, not an error.
  if (h.data_block_address == undefined_address(O)) return out;
  const bool filtered = h.client_id == 1;
  const uint64_t E = h.entry_size;
  const uint64_t M = h.max_entries;
  const bool is_paged = array_is_paged(h.page_bits, M);
  const uint64_t page_entries = is_paged ? uint64_t{1} << h.page_bits : M;
  // Rounds up without adding to M first, which could wrap. For M = 2500 and page_bits 10 there are
  // 3 pages of up to 1024 entries and a bitmap of 1 byte.
  const uint64_t pages = is_paged ? M / page_entries + (M % page_entries != 0) : 0;
  const uint64_t bitmap_bytes = (pages + 7) / 8;
  const uint64_t prefix = 6 + uint64_t{O};
  // pages <= M / 2 + 1, so the bitmap's bytes and the prefix cannot wrap
  const uint64_t pages_start = prefix + bitmap_bytes + 4;
  std::vector<uint64_t> coord;

  // The data block's whole length and its end address, tested once: every entry position below lies
  // inside the block (page p < pages starts at pages_start + p * page_stride, entry k % page_entries of it
  // ends within the page), so no offset or address derived from them can wrap. The file then bounds the
  // block, since read_at checks the range before it allocates.
  constexpr const char* kBlockSize = "fixed array data block size";
  uint64_t total;
  uint64_t page_stride = 0;
  if (!is_paged) {
    ASSIGN_OR_RETURN(const uint64_t entries, checked_mul_labeled(M, E, kBlockSize));
    ASSIGN_OR_RETURN(total, checked_add_labeled(entries, prefix + 4, kBlockSize));
  } else {
    // a page of 2^G entries of E bytes, then its checksum; G < 64 but 2^G * E may not fit
    ASSIGN_OR_RETURN(const uint64_t page_bytes, checked_mul_labeled(page_entries, E, kBlockSize));
    ASSIGN_OR_RETURN(page_stride, checked_add_labeled(page_bytes, 4, kBlockSize));
    // The last page holds only the entries left over. With M = 2500, 1024 entries a page, E = 8
    // and O = 8, pages start at 14 + 1 + 4 = 19, a full page takes 8196 bytes and the last 452 * 8
    // + 4 = 3620, so total is 2 * 8196 + 19 + 3620 = 20031.
    const uint64_t last_entries = M - (pages - 1) * page_entries;
    ASSIGN_OR_RETURN(const uint64_t full, checked_mul_labeled(pages - 1, page_stride, kBlockSize));
    ASSIGN_OR_RETURN(const uint64_t last_bytes, checked_mul_labeled(last_entries, E, kBlockSize));
    ASSIGN_OR_RETURN(const uint64_t last_page, checked_add_labeled(pages_start, last_bytes, kBlockSize));
    ASSIGN_OR_RETURN(const uint64_t tail, checked_add_labeled(last_page, 4, kBlockSize));
    ASSIGN_OR_RETURN(total, checked_add_labeled(full, tail, kBlockSize));
  }
  RETURN_IF_ERROR(checked_add_labeled(h.data_block_address, total, "fixed array data block address"));

  if (window) {
    ASSIGN_OR_RETURN(const ByteView head, src.storage.read_at(h.data_block_address, prefix));
    ByteCursor hc(head.as_slice());
    RETURN_IF_ERROR(read_array_block_prefix(hc, "FADB", "data block", O));
    ByteView bitmap;
    if (is_paged) {
      ASSIGN_OR_RETURN(bitmap, src.storage.read_at(h.data_block_address + prefix, bitmap_bytes));
    }
    Result<void> failure;
    // A return inside the callback ends one coordinate, not the walk, so the first error is kept
    // in failure, later coordinates do nothing and the error is returned after the walk.
    for_each_window_coord(window->first, window->last, [&](std::span<const uint64_t> c) {
      if (!failure.ok()) return;
      const uint64_t k = grid.index_of(c);
      if (k >= M) return;  // no entry for it in this array
      uint64_t at;
      if (is_paged) {
        const uint64_t p = k / page_entries;
        if (!page_bit_set(bitmap.as_slice(), p)) return;
        // In the example of 2500 entries, k = 2050 is entry 2 of page 2, at 19 + 2 * 8196 + 2 * 8
        // = 16427 bytes into the block.
        at = h.data_block_address + pages_start + p * page_stride + (k % page_entries) * E;
      } else {
        at = h.data_block_address + prefix + k * E;
      }
      auto bytes = src.storage.read_at(at, E);
      if (!bytes.ok()) {
        failure = err(std::move(bytes).error());
        return;
      }
      ByteCursor ec(bytes->as_slice());
      auto entry = parse_fixed_array_elements(ec, 1, filtered, O, h.entry_size);
      if (!entry.ok()) {
        failure = err(std::move(entry).error());
        return;
      }
      const ChunkIndexEntry& e = (*entry)[0];
      if (e.address == undefined_address(O)) return;
      append_chunk_location(out, c, chunk, e, filtered);
    });
    RETURN_IF_ERROR(failure);
    return out;
  }

  ASSIGN_OR_RETURN(const ByteView block, src.storage.read_at(h.data_block_address, total));
  ByteCursor c(block.as_slice());
  RETURN_IF_ERROR(read_array_block_prefix(c, "FADB", "data block", O));
  // Reads n entries from where the cursor stands, so runs must be taken in file order; first_k
  // only tells which chunks they belong to.
  auto take = [&](uint64_t first_k, uint64_t n) -> Result<void> {
    ASSIGN_OR_RETURN(const auto entries, parse_fixed_array_elements(c, n, filtered, O, h.entry_size));
    for (uint64_t i = 0; i < n; ++i) {
      const ChunkIndexEntry& e = entries[i];
      if (e.address == undefined_address(O) || e.address == kNeverInitialised) continue;
      if (!grid.coord_of(first_k + i, coord)) continue;  // beyond the current dimensions
      append_chunk_location(out, coord, chunk, e, filtered);
    }
    return {};
  };
  if (!is_paged) {
    RETURN_IF_ERROR(take(0, M));
    RETURN_IF_ERROR(c.read_u32());
    return out;
  }
  ASSIGN_OR_RETURN(const auto bitmap, c.read_bytes(bitmap_bytes));
  RETURN_IF_ERROR(c.skip(4));
  for (uint64_t p = 0; p < pages; ++p) {
    const uint64_t n = p + 1 < pages ? page_entries : M - p * page_entries;
    if (page_bit_set(bitmap, p)) {
      RETURN_IF_ERROR(take(p * page_entries, n));
      RETURN_IF_ERROR(c.read_u32());
    } else {
      // A page never initialised still takes its full room in the block; skipping its entries and
      // checksum puts the cursor on the start of the next page.
      RETURN_IF_ERROR(c.skip(n * E + 4));
    }
  }
  return out;
}

}  // namespace hdf5::detail
