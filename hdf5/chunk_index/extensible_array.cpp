/*
 * Lists the stored chunks of a dataset whose chunk index is an extensible array. Elements are
 * numbered through the index block first, then through data blocks grouped in super blocks of
 * growing size; the early data blocks are addressed from the index block, the later ones through
 * secondary blocks. The header is read first, as its parameters fix every size and position after
 * it. With a window, each coordinate is turned into an element number and that single element is
 * read. Without one, the blocks are walked in order with a running element number, which the grid
 * turns back into coordinates.
 */
#include "hdf5/chunk_index/extensible_array.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/checked.h"
#include "hdf5/base/checksum.h"
#include "hdf5/base/overflow.h"

namespace hdf5::detail {

namespace {

// Marks the elements of pages that were not initialised. It is the same for every offset size,
// whereas the undefined address depends on the offset size, so the walk tests for both.
constexpr uint64_t kMissing = UINT64_MAX;

struct Layout {
  uint8_t O, E, G, W;
  bool filtered;
  uint64_t I, Q, S0;
  std::vector<SuperBlockInfo> table;
};

Result<Layout> layout_of(const ExtensibleArrayHeader& h, uint8_t offset_size) {
  Layout l;
  l.O = offset_size;
  l.E = h.element_size;
  l.G = h.page_bits;
  // Bits rounded up to whole bytes: 32 bits take 4 bytes, 33 take 5.
  l.W = static_cast<uint8_t>((h.max_elements_bits + 7) / 8);
  l.filtered = h.client_id == 1;
  l.I = h.index_block_elements;
  l.Q = h.secondary_block_min_pointers;
  // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass as a power of two, and the
  // count of trailing zeros below is undefined for 0.
  if (l.Q == 0 || (l.Q & (l.Q - 1)) != 0) {
    return err(Hdf5Error::InvalidData(
        fmt::format("extensible array minimum data block pointers {} is not a power of two", l.Q)));
  }
  // Every block size is this number shifted left, so 0 would make the lookup of an element divide
  // by 0.
  if (h.data_block_min_elements == 0) {
    return err(Hdf5Error::InvalidData("extensible array minimum data block elements of 0"));
  }
  // Twice the base 2 logarithm of Q. Q = 4 gives S0 = 4: super blocks 0 to 3 hold 1, 1, 2 and 2
  // data blocks, which are the 2 * (4 - 1) = 6 blocks addressed from the index block.
  l.S0 = 2 * static_cast<uint64_t>(__builtin_ctzll(l.Q));
  l.table = extensible_array_super_blocks(h);
  return l;
}

// A data block's length: signature to block offset, then m elements and the checksum, or the checksum and
// m / 2^G pages of 2^G elements and a checksum each. Tested as every size taken from the file is.
Result<uint64_t> data_block_size(const Layout& l, uint64_t m) {
  constexpr const char* kBlockSize = "extensible array data block size";
  uint64_t body;
  if (array_is_paged(l.G, m)) {
    const uint64_t page = uint64_t{1} << l.G;
    ASSIGN_OR_RETURN(const uint64_t page_bytes, checked_mul_labeled(page, l.E, kBlockSize));
    ASSIGN_OR_RETURN(const uint64_t page_stride, checked_add_labeled(page_bytes, 4, kBlockSize));
    ASSIGN_OR_RETURN(body, checked_mul_labeled(m / page, page_stride, kBlockSize));
  } else {
    ASSIGN_OR_RETURN(body, checked_mul_labeled(m, l.E, kBlockSize));
  }
  // The 10 bytes are the 6 before the header address plus one checksum, which both forms have.
  // With O = 8, W = 4 and E = 8, an unpaged block of 16 elements takes 22 + 128 = 150 bytes; a
  // paged one of 2048 elements with G = 10 takes 22 + 2 * 8196 = 16414.
  return checked_add_labeled(10 + uint64_t{l.O} + l.W, body, kBlockSize);
}

// Gives one entry per element in element order, with placeholders for pages that were not
// initialised, so that an entry's place in the result is its element number within the block.
Result<std::vector<ChunkIndexEntry>> parse_data_block(const Layout& l, std::span<const uint8_t> bytes, uint64_t m,
                                                      std::span<const uint8_t> bitmap, bool have_bitmap,
                                                      uint64_t block_number) {
  ByteCursor c(bytes);
  RETURN_IF_ERROR(read_array_block_prefix(c, "EADB", "data block", l.O));
  RETURN_IF_ERROR(c.skip(l.W));
  if (!array_is_paged(l.G, m)) {
    ASSIGN_OR_RETURN(auto entries, parse_extensible_array_elements(c, m, l.filtered, l.O, l.E));
    RETURN_IF_ERROR(c.read_u32());
    return entries;
  }
  // A paged block has the checksum of its prefix here, before the first page.
  RETURN_IF_ERROR(c.skip(4));
  const uint64_t page = uint64_t{1} << l.G;
  // The page bits of a super block run on from one data block to the next: with 4 pages per block,
  // page 1 of block 2 is bit 2 * 4 + 1 = 9.
  const uint64_t pages = m / page;
  std::vector<ChunkIndexEntry> out;
  out.reserve(static_cast<size_t>(m));
  for (uint64_t p = 0; p < pages; ++p) {
    // Blocks addressed from the index block carry no page bits: their pages count as initialised.
    if (!have_bitmap || page_bit_set(bitmap, block_number * pages + p)) {
      ASSIGN_OR_RETURN(auto entries, parse_extensible_array_elements(c, page, l.filtered, l.O, l.E));
      out.insert(out.end(), entries.begin(), entries.end());
      RETURN_IF_ERROR(c.read_u32());
    } else {
      out.insert(out.end(), page, ChunkIndexEntry{kMissing, 0, 0});
      // A page that was not initialised still takes up its full space in the block, so the cursor
      // has to pass over it to reach the next one.
      RETURN_IF_ERROR(c.skip(page * l.E + 4));
    }
  }
  return out;
}

}  // namespace

Result<ExtensibleArrayHeader> read_extensible_array_header(const IndexSource& src, uint64_t address) {
  // With 8-byte lengths and offsets this is 16 + 48 + 8 = 72 bytes, checksum included.
  const uint64_t size = 16 + 6 * uint64_t{src.length_size} + src.offset_size;
  ASSIGN_OR_RETURN(const ByteView view, src.storage.read_at(address, size));
  ByteCursor c(view.as_slice());
  RETURN_IF_ERROR(read_array_preamble(c, "EAHD", "header"));
  ExtensibleArrayHeader h;
  ASSIGN_OR_RETURN(h.client_id, c.read_u8());
  ASSIGN_OR_RETURN(h.element_size, c.read_u8());
  ASSIGN_OR_RETURN(h.max_elements_bits, c.read_u8());
  ASSIGN_OR_RETURN(h.index_block_elements, c.read_u8());
  ASSIGN_OR_RETURN(h.data_block_min_elements, c.read_u8());
  ASSIGN_OR_RETURN(h.secondary_block_min_pointers, c.read_u8());
  ASSIGN_OR_RETURN(h.page_bits, c.read_u8());
  // Of the six lengths only the fifth is kept; it decides how many super blocks the table gets.
  for (int i = 0; i < 4; ++i) RETURN_IF_ERROR(c.read_length(src.length_size));
  ASSIGN_OR_RETURN(h.max_index_set, c.read_length(src.length_size));
  RETURN_IF_ERROR(c.read_length(src.length_size));
  ASSIGN_OR_RETURN(h.index_block_address, c.read_offset(src.offset_size));
  // Taken before the stored checksum is read, as the hash covers just the bytes in front of it.
  const size_t body = c.pos();
  ASSIGN_OR_RETURN(const uint32_t stored, c.read_u32());
  const uint32_t computed = lookup3_hash(view.data(), body);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return h;
}

// With 4 elements in the index block, a minimum of 16 per data block and a maximum index set of
// 100, the super blocks are 1 x 16, 1 x 32 and 2 x 32. They start at elements 4, 20 and 52; the
// next would start at 116, so the table ends. The limit of 64 keeps both shifts in range: at most
// 31 for the block count and 32 for the block size.
std::vector<SuperBlockInfo> extensible_array_super_blocks(const ExtensibleArrayHeader& h) {
  std::vector<SuperBlockInfo> table;
  uint64_t index = h.index_block_elements;
  for (uint64_t s = 0; s < 64 && index < h.max_index_set; ++s) {
    SuperBlockInfo info;
    info.data_blocks = uint64_t{1} << (s / 2);
    info.block_elements = uint64_t{h.data_block_min_elements} << ((s + 1) / 2);
    table.push_back(info);
    const auto n = common::checked_mul(info.data_blocks, info.block_elements);
    const auto next = n ? common::checked_add(index, *n) : std::nullopt;
    if (!next) break;  // no file holds that many elements; the table ends here
    index = *next;
  }
  return table;
}

// Elements are encoded as in a fixed array, so the decoding is shared and only the error text
// differs.
Result<std::vector<ChunkIndexEntry>> parse_extensible_array_elements(ByteCursor& cursor, uint64_t count,
                                                                     bool filtered, uint8_t offset_size,
                                                                     uint8_t element_size) {
  return parse_fixed_array_elements(cursor, count, filtered, offset_size, element_size,
                                    "invalid extensible array entry size");
}

Result<SecondaryBlock> read_extensible_array_secondary_block(const Storage& storage, uint64_t address,
                                                             const SuperBlockInfo& info, uint8_t offset_size,
                                                             uint8_t block_offset_width, uint8_t page_bits) {
  const uint64_t n = info.data_blocks;
  const bool paged = array_is_paged(page_bits, info.block_elements);
  // Pages per data block. 0 for unpaged blocks makes the bitmap length below 0 too, so the
  // addresses then follow the block offset directly. For 4 blocks of 2048 elements with page bits
  // 10 there are 2 pages each, hence 4 bitmaps of 1 byte.
  const uint64_t pages = paged ? info.block_elements >> page_bits : 0;
  // n page bitmaps of ceil(P / 8) bytes, then n addresses: the block's length and its end address are
  // tested before it is read, as every size and address taken from the file are.
  constexpr const char* kBlockSize = "extensible array secondary block size";
  ASSIGN_OR_RETURN(const uint64_t bitmap_bytes, checked_mul_labeled(n, (pages + 7) / 8, kBlockSize));
  ASSIGN_OR_RETURN(const uint64_t address_bytes, checked_mul_labeled(n, offset_size, kBlockSize));
  ASSIGN_OR_RETURN(const uint64_t tail, checked_add_labeled(bitmap_bytes, address_bytes, kBlockSize));
  ASSIGN_OR_RETURN(const uint64_t size,
                   checked_add_labeled(tail, 10 + uint64_t{offset_size} + block_offset_width, kBlockSize));
  RETURN_IF_ERROR(checked_add_labeled(address, size, "extensible array secondary block address"));
  ASSIGN_OR_RETURN(const ByteView view, storage.read_at(address, size));
  ByteCursor c(view.as_slice());
  RETURN_IF_ERROR(read_array_block_prefix(c, "EASB", "secondary block", offset_size));
  RETURN_IF_ERROR(c.skip(block_offset_width));
  SecondaryBlock b;
  if (paged) {
    ASSIGN_OR_RETURN(auto bits, c.read_bytes(bitmap_bytes));
    b.page_bitmap.assign(bits.begin(), bits.end());
  }
  b.data_block_addresses.reserve(static_cast<size_t>(n));
  for (uint64_t j = 0; j < n; ++j) {
    ASSIGN_OR_RETURN(const uint64_t a, c.read_offset(offset_size));
    b.data_block_addresses.push_back(a);
  }
  RETURN_IF_ERROR(c.read_u32());
  return b;
}

// The order of the result depends on the window: with one, chunks come row-major by coordinate;
// without one, in element order, which differs when the unlimited axis is not the first.
Result<std::vector<ChunkLocation>> extensible_array_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                                    std::span<const uint64_t> chunk,
                                                                    const ChunkGrid& grid, const ChunkWindow* window) {
  const uint8_t O = src.offset_size;
  const uint64_t undefined = undefined_address(O);
  ASSIGN_OR_RETURN(const ExtensibleArrayHeader h, read_extensible_array_header(src, index_address));
  std::vector<ChunkLocation> out;
  // An array without an index block has no elements, so this is an empty listing and not an error.
  if (h.index_block_address == undefined) return out;
  ASSIGN_OR_RETURN(const Layout l, layout_of(h, O));
  const uint64_t T = l.table.size();
  const uint64_t direct_blocks = 2 * (l.Q - 1);
  // Counts just the secondary blocks the table calls for: 6 super blocks with S0 = 4 need 2
  // addresses.
  const uint64_t secondary_count = T > l.S0 ? T - l.S0 : 0;
  const uint64_t elements_at = 6 + uint64_t{O};
  // I, E and Q are single bytes and the table holds at most 64 super blocks: the index block is a few
  // kilobytes at most, but its address is the file's and its end is tested.
  const uint64_t addresses_at = elements_at + l.I * l.E;
  const uint64_t ib_size = addresses_at + uint64_t{O} * (direct_blocks + secondary_count);
  RETURN_IF_ERROR(checked_add_labeled(h.index_block_address, ib_size, "extensible array index block address"));
  ASSIGN_OR_RETURN(const ByteView ib, src.storage.read_at(h.index_block_address, ib_size));
  {
    ByteCursor c(ib.as_slice());
    RETURN_IF_ERROR(read_array_preamble(c, "EAIB", "index block"));
  }
  // Reads address i of the index block: first the direct data blocks, then the secondary blocks. i
  // must be below direct_blocks + secondary_count, the part that was read.
  auto ib_address = [&](uint64_t i) -> Result<uint64_t> {
    ByteCursor c(ib.as_slice());
    c.set_pos(static_cast<size_t>(addresses_at + i * O));
    return c.read_offset(O);
  };
  std::map<uint64_t, SecondaryBlock> secondaries;  // read once per listing
  // Expects S0 <= s < T. Null means that the secondary block was not allocated, so none of its
  // elements is stored. The pointers stay valid while further blocks are added, because a std::map
  // does not move its values.
  auto secondary = [&](uint64_t s) -> Result<const SecondaryBlock*> {
    auto it = secondaries.find(s);
    if (it != secondaries.end()) return &it->second;
    ASSIGN_OR_RETURN(const uint64_t a, ib_address(direct_blocks + (s - l.S0)));
    if (a == undefined) return static_cast<const SecondaryBlock*>(nullptr);
    ASSIGN_OR_RETURN(auto b, read_extensible_array_secondary_block(src.storage, a, l.table[s], O, l.W, l.G));
    return &secondaries.emplace(s, std::move(b)).first->second;
  };
  // A data block's length and its end address, tested before any of it is read: the positions of its
  // pages and elements are then offsets inside the block.
  constexpr const char* kDataBlockAddress = "extensible array data block address";
  auto data_block_extent = [&](uint64_t address, uint64_t m) -> Result<uint64_t> {
    ASSIGN_OR_RETURN(const uint64_t size, data_block_size(l, m));
    RETURN_IF_ERROR(checked_add_labeled(address, size, kDataBlockAddress));
    return size;
  };
  std::vector<uint64_t> coord;

  if (window) {
    Result<void> failure;
    // Appends the chunk at c if it is stored. A chunk that is absent at any level is a success
    // that adds nothing; only failed reads and malformed data are errors.
    auto locate = [&](std::span<const uint64_t> c) -> Result<void> {
      // c must lie within the current counts: a coordinate beyond them could give the number of
      // another chunk's element.
      const uint64_t k = grid.index_of(c);
      uint64_t at;
      if (k < l.I) {
        at = h.index_block_address + elements_at + k * l.E;
      } else {
        // Takes off whole super blocks until r falls inside one. With the 4, 16, 32, 2 x 32
        // layout, k = 100 gives r = 96, then 80, then 48 in super block 2: data block j = 1,
        // element i = 16. Two blocks came before, so its address is number 2 + 1 = 3 in the index
        // block.
        uint64_t r = k - l.I;
        uint64_t s = 0, blocks_before = 0;
        for (; s < T; ++s) {
          // The table's last super block may hold 2^64 elements or more; every r lies inside it then.
          const auto n = common::checked_mul(l.table[s].data_blocks, l.table[s].block_elements);
          if (!n || r < *n) break;
          r -= *n;
          blocks_before += l.table[s].data_blocks;
        }
        if (s == T) return {};  // past the table: never written
        const uint64_t m = l.table[s].block_elements;
        const uint64_t j = r / m, i = r % m;
        uint64_t dba;
        std::span<const uint8_t> bitmap;
        bool have_bitmap = false;
        if (s < l.S0) {
          if (blocks_before + j >= direct_blocks) return {};
          ASSIGN_OR_RETURN(dba, ib_address(blocks_before + j));
        } else {
          ASSIGN_OR_RETURN(const SecondaryBlock* sb, secondary(s));
          if (!sb || j >= sb->data_block_addresses.size()) return {};
          dba = sb->data_block_addresses[j];
          bitmap = sb->page_bitmap;
          // Set for unpaged blocks too, whose bitmap is empty; it is consulted only once the block
          // is known to be paged.
          have_bitmap = true;
        }
        if (dba == undefined) return {};
        RETURN_IF_ERROR(data_block_extent(dba, m));
        // Only the prefix is read, to check that the address leads to a data block before one
        // element is picked out of it.
        ASSIGN_OR_RETURN(const ByteView head, src.storage.read_at(dba, 6 + uint64_t{O} + l.W));
        ByteCursor hc(head.as_slice());
        RETURN_IF_ERROR(read_array_block_prefix(hc, "EADB", "data block", O));
        // i < m < 2^40 and E < 2^8, and the block's length above was tested with the same factors: the
        // offset cannot wrap, and only its sum with the block's address is tested again.
        uint64_t within;
        // In a paged block the prefix checksum comes before the elements, hence 10 and not 6. With
        // O = 8, W = 4, E = 8 and G = 10, element 1500 is number 476 of page 1: 22 + 8196 + 476 *
        // 8 = 12026.
        if (array_is_paged(l.G, m)) {
          const uint64_t page = uint64_t{1} << l.G;
          const uint64_t p = i / page;
          if (have_bitmap && !page_bit_set(bitmap, j * (m / page) + p)) return {};
          within = 10 + O + l.W + p * (page * l.E + 4) + (i % page) * l.E;
        } else {
          within = 6 + O + l.W + i * l.E;
        }
        ASSIGN_OR_RETURN(at, checked_add_labeled(dba, within, kDataBlockAddress));
      }
      ASSIGN_OR_RETURN(const ByteView eb, src.storage.read_at(at, l.E));
      ByteCursor ec(eb.as_slice());
      ASSIGN_OR_RETURN(const auto entry, parse_extensible_array_elements(ec, 1, l.filtered, O, l.E));
      if (entry[0].address == undefined) return {};
      append_chunk_location(out, c, chunk, entry[0], l.filtered);
      return {};
    };
    // The enumeration cannot be stopped early, so after the first failure the remaining
    // coordinates are passed over and that failure is the one returned.
    for_each_window_coord(window->first, window->last, [&](std::span<const uint64_t> c) {
      if (failure.ok()) failure = locate(c);
    });
    RETURN_IF_ERROR(failure);
    return out;
  }

  // Whole array, in element order. Elements past the last one the current dimensions reach cannot be
  // placed, so the walk ends there: a damaged maximum index set cannot make it run away.
  const uint64_t reach = grid.reachable_entries();
  uint64_t k = 0;
  // k is the number of the next element over the whole array and is shared by all the steps below.
  // It advances for missing entries and for those outside the current dimensions as well;
  // otherwise every later chunk would get a wrong coordinate.
  auto take = [&](const std::vector<ChunkIndexEntry>& entries) {
    for (const auto& e : entries) {
      if (k >= reach) return;
      if (e.address != undefined && e.address != kMissing && grid.coord_of(k, coord)) {
        append_chunk_location(out, coord, chunk, e, l.filtered);
      }
      ++k;
    }
  };
  {
    ByteCursor c(ib.as_slice());
    c.set_pos(static_cast<size_t>(elements_at));
    ASSIGN_OR_RETURN(const auto entries, parse_extensible_array_elements(c, l.I, l.filtered, O, l.E));
    take(entries);
  }
  auto data_block = [&](uint64_t address, uint64_t m, std::span<const uint8_t> bitmap, bool have_bitmap,
                        uint64_t j) -> Result<void> {
    // An absent block is counted without a read. At k = 20 with m = 32 and reach = 40, k becomes
    // 40 and the walk ends.
    if (address == undefined) {
      k += std::min(m, reach - k);  // k < reach here; no count of missing entries carries it round
      return {};
    }
    ASSIGN_OR_RETURN(const uint64_t size, data_block_extent(address, m));
    ASSIGN_OR_RETURN(const ByteView bytes, src.storage.read_at(address, size));
    // j is the block's number within its super block, which is what the page bits are counted by.
    ASSIGN_OR_RETURN(const auto entries, parse_data_block(l, bytes.as_slice(), m, bitmap, have_bitmap, j));
    take(entries);
    return {};
  };
  // Runs on across super blocks, as the index block holds the direct addresses in one sequence:
  // super block 2 has numbers 2 and 3.
  uint64_t next_direct = 0;
  for (uint64_t s = 0; s < T && k < reach; ++s) {
    const SuperBlockInfo& info = l.table[s];
    if (s < l.S0) {
      for (uint64_t j = 0; j < info.data_blocks && k < reach; ++j) {
        uint64_t a = undefined;
        if (next_direct < direct_blocks) {
          ASSIGN_OR_RETURN(a, ib_address(next_direct));
        }
        ++next_direct;
        RETURN_IF_ERROR(data_block(a, info.block_elements, {}, false, j));
      }
      continue;
    }
    ASSIGN_OR_RETURN(const SecondaryBlock* sb, secondary(s));
    for (uint64_t j = 0; j < info.data_blocks && k < reach; ++j) {
      // Without a secondary block each of its data blocks counts as absent, so k still moves past
      // their elements and the next super block starts at the right number.
      const uint64_t a = sb && j < sb->data_block_addresses.size() ? sb->data_block_addresses[j] : undefined;
      RETURN_IF_ERROR(data_block(a, info.block_elements, sb ? std::span<const uint8_t>(sb->page_bitmap)
                                                            : std::span<const uint8_t>(),
                                 sb != nullptr, j));
    }
  }
  return out;
}

}  // namespace hdf5::detail
