#include "hdf5/format/fractal_heap.h"

#include <gtest/gtest.h>

#include "hdf5/file/heap_block_cache.h"
#include "hdf5/format/btree_v2.h"
#include "common/bytes.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

using h5test::Layout;
using h5test::MemoryStorage;

constexpr uint8_t kOffsetSize = 8;
constexpr uint8_t kLengthSize = 8;
constexpr uint64_t kUndef = ~0ull;

struct HeapSpec {
  uint16_t id_length = 8;
  uint16_t filter_length = 0;
  uint16_t width = 4;
  uint64_t start_block = 512;
  uint64_t max_direct = 65536;
  uint16_t max_heap_bits = 32;
  uint64_t root = kUndef;
  uint16_t root_rows = 0;
  uint64_t huge_btree = kUndef;
};

void write_heap(Layout& b, size_t at, const HeapSpec& h) {
  b.at(at).str("FRHP").u8(0).u16(h.id_length).u16(h.filter_length).u8(0).u32(4096);
  b.u64(1).u64(h.huge_btree).u64(0).u64(kUndef);
  for (int i = 0; i < 8; ++i) b.u64(0);
  b.u16(h.width).u64(h.start_block).u64(h.max_direct).u16(h.max_heap_bits).u16(h.root_rows).u64(h.root).u16(
      h.root_rows);
  if (h.filter_length) b.u64(1234).u32(0).fill(h.filter_length, 0x5A);
  b.checksum_from(at);
}

// A managed heap ID: type 0, 4 offset bytes (32-bit heap), 3 length bytes.
std::vector<uint8_t> managed_id(uint64_t offset, uint64_t length) {
  Layout id;
  id.u8(0).u32(offset).u(length, 3);
  return id.vec();
}

std::string fetch(const FractalHeap& heap, const std::vector<uint8_t>& id, const MemoryStorage& s) {
  auto r = heap.object(id, s);
  if (!r.ok()) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

Result<FractalHeap> read(const MemoryStorage& s, size_t at = 0) { return FractalHeap::read_header(s, at, kOffsetSize, kLengthSize); }

TEST(FractalHeap, HeaderFieldsAndChecksum) {
  Layout b(512);
  write_heap(b, 0, {.width = 4, .start_block = 512, .max_direct = 2048, .root = 0x300, .root_rows = 3});
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->table_width, 4);
  EXPECT_EQ(h->starting_block_size, 512u);
  EXPECT_EQ(h->max_direct_block_size, 2048u);
  EXPECT_EQ(h->max_heap_size_bits, 32);
  EXPECT_EQ(h->root_block_address, 0x300u);
  EXPECT_EQ(h->root_rows, 3);
  EXPECT_EQ(h->heap_id_length, 8);
  EXPECT_EQ(h->max_managed_object_size, 4096u);

  struct Case {
    size_t at;
    uint8_t value;
    std::string message;
  };
  const Case cases[] = {
      {0, 'f', "invalid fractal heap signature"},
      {4, 1, "unsupported fractal heap version 1"},
  };
  for (const auto& c : cases) {
    auto bad = b.vec();
    bad[c.at] = c.value;
    MemoryStorage bs(bad);
    EXPECT_EQ(read(bs).error().message(), c.message);
  }
  auto bad = b.vec();
  bad[120] ^= 1;
  MemoryStorage bs(bad);
  auto r = read(bs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::ChecksumMismatch);
  EXPECT_EQ(r.error().value(0), common::load_le32(b.vec().data() + 142));

  MemoryStorage tiny(std::vector<uint8_t>{'F', 'R'});
  EXPECT_EQ(read(tiny).error().kind(), Hdf5Error::Kind::UnexpectedEof);
}

TEST(FractalHeap, ObjectInARootDirectBlock) {
  Layout b(2048);
  write_heap(b, 0, {.root = 1024, .root_rows = 0});
  b.at(1024 + 100).str("link message bytes");
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fetch(*h, managed_id(100, 18), s), "link message bytes");
  EXPECT_EQ(fetch(*h, managed_id(105, 7), s), "message");
  const int before = s.reads;
  EXPECT_EQ(fetch(*h, managed_id(100, 0), s), "");
  EXPECT_EQ(fetch(*h, {0, 1, 0, 0, 0}, s), "");  // no length bytes at all
  EXPECT_EQ(s.reads, before);
}

TEST(FractalHeap, DoublingTableOfDirectBlocks) {
  // W = 4, S = 512: rows 0 and 1 of 512-byte blocks, row 2 of 1024-byte blocks starting at 4096. Offset
  // 5200 lies in the block starting at 5120 (row 2, column 1), 80 bytes in.
  Layout b(16384);
  write_heap(b, 0, {.width = 4, .start_block = 512, .max_direct = 1024, .root = 0x400, .root_rows = 3});
  const size_t entries = 0x400 + 5 + kOffsetSize + 4;
  b.at(0x400).str("FHIB").u8(0).u64(0).u32(0);
  for (int k = 0; k < 12; ++k) b.at(entries + k * kOffsetSize).u64(0x1000 + k * 0x200);
  b.at(0x1000 + 9 * 0x200 + 80).str("row two");
  b.at(0x1000 + 0 * 0x200 + 7).str("first");
  b.at(0x1000 + 7 * 0x200 + 511).str("E");  // the last byte of row 1
  b.at(0x1000 + 9 * 0x200 + 0x100).u8(0);
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fetch(*h, managed_id(5200, 7), s), "row two");
  EXPECT_EQ(fetch(*h, managed_id(7, 5), s), "first");
  EXPECT_EQ(fetch(*h, managed_id(4095, 1), s), "E");
  auto block = h->find_block(0x400, 5200, s, 3);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->address, 0x1000u + 9 * 0x200);
  EXPECT_EQ(block->start, 5120u);
  EXPECT_EQ(block->size, 1024u);
  // Past the three rows (which end at 4096 + 4096).
  EXPECT_EQ(fetch(*h, managed_id(8192, 1), s), "error: invalid data: fractal heap offset 8192 not found in doubling table");
  // An unallocated block on the way.
  b.at(entries + 5 * kOffsetSize).u64(kUndef);
  MemoryStorage s2(b.vec());
  EXPECT_EQ(fetch(*h, managed_id(2600, 1), s2), "error: undefined address (0xFFFFFFFFFFFFFFFF)");
}

// W = 2, S = 512, M = 512: rows 0 and 1 direct (0, 512 | 1024, 1536); row 2 holds 1024-byte indirect
// blocks of one row each (2048, 3072). Offset 2600 is 552 bytes into the first of them: its second
// direct block, 40 bytes in, which holds "deep object".
Layout second_level_heap() {
  Layout b(16384);
  write_heap(b, 0, {.width = 2, .start_block = 512, .max_direct = 512, .root = 0x400, .root_rows = 3});
  const size_t root_entries = 0x400 + 5 + kOffsetSize + 4;
  b.at(0x400).str("FHIB").u8(0).u64(0).u32(0);
  for (int k = 0; k < 4; ++k) b.at(root_entries + k * kOffsetSize).u64(0x2000 + k * 0x200);
  b.at(root_entries + 4 * kOffsetSize).u64(0x800);
  b.at(root_entries + 5 * kOffsetSize).u64(kUndef);
  b.at(0x800).str("FHIB").u8(0).u64(0).u32(2048);
  b.at(0x800 + 5 + kOffsetSize + 4).u64(0x3000).u64(0x3400);
  b.at(0x3400 + 40).str("deep object");
  return b;
}

TEST(FractalHeap, DirectBlockBelowASecondLevelIndirectBlock) {
  Layout b = second_level_heap();
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fetch(*h, managed_id(2600, 11), s), "deep object");
  auto block = h->find_block(0x400, 2600, s, 3);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->address, 0x3400u);
  EXPECT_EQ(block->start, 2560u);
  EXPECT_EQ(fetch(*h, managed_id(3100, 1), s), "error: undefined address (0xFFFFFFFFFFFFFFFF)");
  // A child that is not an indirect block.
  b.at(0x800).str("FHIX");
  MemoryStorage s2(b.vec());
  EXPECT_EQ(fetch(*h, managed_id(2600, 1), s2),
            "error: invalid data: expected FHIB signature at offset 0x800, got [70, 72, 73, 88]");
}

TEST(FractalHeap, RowArithmeticNeverOverflows) {
  // Rows of 2^62-byte blocks: the third row would end at 2^64, so the search ends with not-found.
  Layout b(1024);
  write_heap(b, 0, {.width = 1, .start_block = 1ull << 62, .max_direct = ~0ull, .max_heap_bits = 64,
                    .root = 0x200, .root_rows = 200});
  b.at(0x200).str("FHIB");
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  auto r = h->find_block(0x200, ~0ull, s, 200);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid data: fractal heap offset 18446744073709551615 not found in doubling table");
  // A table of zero width holds nothing.
  EXPECT_FALSE(h->find_block(0x200, 0, s, 0).ok());
}

TEST(FractalHeap, HeapIdRefusals) {
  Layout b(2048);
  write_heap(b, 0, {.root = 1024, .root_rows = 0});
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  struct Case {
    std::vector<uint8_t> id;
    std::string message;
  };
  const Case cases[] = {
      {{}, "invalid data: empty fractal heap ID"},
      {{0x20, 1, 2}, "fractal heap tiny objects not yet supported"},
      {{0x30, 0, 0}, "invalid data: unknown fractal heap ID type 3"},
      {{0x00, 1, 2, 3}, "invalid data: fractal heap ID too short: need 4 offset bytes after type byte, have 3"},
      {{0x00}, "invalid data: fractal heap ID too short: need 4 offset bytes after type byte, have 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(*h, c.id, s), "error: " + c.message);
  // A managed object in a heap without a root block.
  Layout e(512);
  write_heap(e, 0, {});
  MemoryStorage es(e.vec());
  EXPECT_EQ(fetch(*read(es), managed_id(0, 4), es), "error: undefined address (0xFFFFFFFFFFFFFFFF)");
}

TEST(FractalHeap, HugeObjectsThroughTheHugeObjectBTree) {
  // Huge-object B-tree of type 1 records (address, length, ID), one leaf of two records.
  Layout b(16384);
  write_heap(b, 0, {.root = 1024, .root_rows = 0, .huge_btree = 0x600});
  const std::string big(5000, 'q');
  b.at(0x2000).str(big);
  b.at(0x1000).str("second huge");
  b.at(0x800).str("BTLF").u8(0).u8(1);
  b.u64(0x2000).u64(big.size()).u64(1);
  b.u64(0x1000).u64(11).u64(2);
  b.checksum_from(0x800);
  b.at(0x600).str("BTHD").u8(0).u8(1).u32(512).u16(24).u16(0).u8(100).u8(40).u64(0x800).u16(2).u64(2);
  b.checksum_from(0x600);
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok());
  // Huge IDs of an 8-byte heap ID: the type byte, then the object's key in 7 bytes.
  EXPECT_EQ(fetch(*h, {0x10, 1, 0, 0, 0, 0, 0, 0}, s), big);
  EXPECT_EQ(fetch(*h, {0x10, 2, 0, 0, 0, 0, 0, 0}, s), "second huge");
  EXPECT_EQ(fetch(*h, {0x10, 3, 0, 0, 0, 0, 0, 0}, s),
            "error: invalid data: fractal heap huge object 3 not found in its B-tree");
  // An ID long enough to hold the address and the length itself needs no B-tree.
  Layout direct;
  direct.u8(0x10).u64(0x1000).u64(6);
  EXPECT_EQ(fetch(*h, direct.vec(), s), "second");

  Layout nb(2048);
  write_heap(nb, 0, {.root = 1024});
  MemoryStorage ns(nb.vec());
  EXPECT_EQ(fetch(*read(ns), {0x10, 1, 0, 0, 0, 0, 0, 0}, ns),
            "error: invalid data: fractal heap huge object 1 has no huge-object B-tree");
}

TEST(FractalHeap, HeapsWithFiltersReadTheirHeaderAndRefuseObjects) {
  Layout b(2048);
  write_heap(b, 0, {.filter_length = 300, .root = 1024, .root_rows = 0});  // header beyond the 256-byte probe
  MemoryStorage s(b.vec());
  auto h = read(s);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->filter_info_length, 300);
  EXPECT_EQ(fetch(*h, managed_id(0, 4), s), "error: fractal heap objects stored through I/O filters are not supported");
  EXPECT_EQ(fetch(*h, {0x10, 1, 0, 0, 0, 0, 0, 0}, s),
            "error: fractal heap objects stored through I/O filters are not supported");
}

// Fetches through the open file's heap block cache give what fetches straight from the storage give, in
// value and in error, on heaps whose blocks run past the end of the file as well; once a block is held,
// fetching the same objects again reads only what lies outside a block held whole.
TEST(FractalHeap, FetchesThroughTheBlockCacheGiveWhatReadsGive) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> ids;
    int reads_again;  // by the second round of fetches through the cache
  };
  std::vector<Case> cases;
  {
    // A root direct block of the starting size; the second object runs past its end.
    Layout b(2048);
    write_heap(b, 0, {.root = 1024, .root_rows = 0});
    b.at(1024 + 100).str("link message bytes");
    b.at(1024 + 500).str("across the block end");
    cases.push_back({"root direct", b.vec(), {managed_id(100, 18), managed_id(105, 7), managed_id(500, 20)}, 1});
  }
  {
    // The doubling table of the test above, with an unallocated entry (row 1, column 1).
    Layout b(16384);
    write_heap(b, 0, {.width = 4, .start_block = 512, .max_direct = 1024, .root = 0x400, .root_rows = 3});
    const size_t entries = 0x400 + 5 + kOffsetSize + 4;
    b.at(0x400).str("FHIB").u8(0).u64(0).u32(0);
    for (int k = 0; k < 12; ++k) b.at(entries + k * kOffsetSize).u64(0x1000 + k * 0x200);
    b.at(entries + 5 * kOffsetSize).u64(kUndef);
    b.at(0x1000 + 9 * 0x200 + 80).str("row two");
    b.at(0x1000 + 0 * 0x200 + 7).str("first");
    b.at(0x1000 + 7 * 0x200 + 511).str("E");
    cases.push_back({"doubling table", b.vec(),
                     {managed_id(5200, 7), managed_id(7, 5), managed_id(4095, 1), managed_id(8192, 1),
                      managed_id(2600, 1), managed_id(5210, 4)},
                     0});
  }
  {
    // A second-level indirect block, then the same with a child that is no indirect block.
    Layout b = second_level_heap();
    const std::vector<std::vector<uint8_t>> ids = {managed_id(2600, 11), managed_id(3100, 1), managed_id(2048, 3)};
    cases.push_back({"second level", b.vec(), ids, 0});
    b.at(0x800).str("FHIX");
    cases.push_back({"second level, bad child", b.vec(), ids, 0});
  }
  {
    // The file ends inside the root's entries, after the fourth, and inside the direct block of row 0,
    // column 3: what lies inside the file reads, what lies past it fails as the read fails.
    Layout b(0x400 + 5 + kOffsetSize + 4 + 4 * kOffsetSize);
    write_heap(b, 0, {.width = 4, .start_block = 512, .max_direct = 1024, .root = 0x400, .root_rows = 3});
    const size_t entries = 0x400 + 5 + kOffsetSize + 4;
    b.at(0x400).str("FHIB").u8(0).u64(0).u32(0);
    for (int k = 0; k < 3; ++k) b.at(entries + k * kOffsetSize).u64(0x100 + k * 0x40);
    b.at(entries + 3 * kOffsetSize).u64(0x300);
    b.at(0x100 + 2 * 0x40 + 10).str("cut table");
    b.at(0x300 + 4).str("cut block");
    cases.push_back({"cut file", b.vec(),
                     {managed_id(1034, 9), managed_id(1540, 9), managed_id(3072, 1), managed_id(1540 + 400, 1)},
                     // the root's signature and entry each time; the block past the end, the object in it
                     10});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto storage = std::make_shared<MemoryStorage>(c.file);
    auto h = read(*storage);
    ASSERT_TRUE(h.ok()) << h.error().message();
    const detail::HeapBlockCache cache(storage);
    auto cached = [&](const std::vector<uint8_t>& id) {
      auto r = h->object(id, *storage, &cache);
      return r.ok() ? std::string(r->begin(), r->end()) : "error: " + r.error().message();
    };
    std::vector<std::string> want;
    for (const auto& id : c.ids) want.push_back(fetch(*h, id, *storage));
    for (int round = 0; round < 2; ++round) {
      const int reads = storage->reads;
      for (size_t i = 0; i < c.ids.size(); ++i) {
        EXPECT_EQ(cached(c.ids[i]), want[i]) << "id " << i << ", round " << round;
      }
      if (round == 1) {
        EXPECT_EQ(storage->reads - reads, c.reads_again);
      }
    }
  }
}

// A cache past its budget holds no more blocks: fetches then read their parts, as without it.
TEST(FractalHeap, ABlockCachePastItsBudgetReadsThePartsAFetchNeeds) {
  Layout b(16384);
  write_heap(b, 0, {.width = 4, .start_block = 512, .max_direct = 1024, .root = 0x400, .root_rows = 3});
  const size_t entries = 0x400 + 5 + kOffsetSize + 4;
  b.at(0x400).str("FHIB").u8(0).u64(0).u32(0);
  for (int k = 0; k < 12; ++k) b.at(entries + k * kOffsetSize).u64(0x1000 + k * 0x200);
  b.at(0x1000 + 9 * 0x200 + 80).str("row two");
  const auto storage = std::make_shared<MemoryStorage>(b.vec());
  auto h = read(*storage);
  ASSERT_TRUE(h.ok());
  // Room for the root's entries (17 + 12 x 8 bytes) but not for a direct block of 1024 bytes.
  const detail::HeapBlockCache cache(storage, 200);
  for (int round = 0; round < 2; ++round) {
    const int reads = storage->reads;
    auto r = h->object(managed_id(5200, 7), *storage, &cache);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->end()), "row two");
    // Round 0: the entries whole, then the object; round 1: the object alone.
    EXPECT_EQ(storage->reads - reads, round == 0 ? 2 : 1) << round;
  }
  EXPECT_EQ(cache.held_bytes(), uint64_t{5 + kOffsetSize + 4 + 12 * kOffsetSize});
}

}  // namespace
}  // namespace hdf5
