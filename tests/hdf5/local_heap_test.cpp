/*
 * Builds small local heaps and symbol table nodes byte by byte, reads them back through
 * MemoryStorage, and checks the decoded fields or the exact refusal. heap_image and snod write
 * valid structures at a chosen offset and length width; refusal cases damage a copy, cut it short
 * or hold bad text. A heap is used in two steps: its header is read first, then names are fetched
 * from the data segment through the same storage.
 */
#include "hdf5/format/local_heap.h"

#include <gtest/gtest.h>

#include "structure_support.h"

namespace hdf5 {
namespace {

using h5test::Layout;
using h5test::MemoryStorage;

// A heap at 0 whose data segment (at 64) holds `segment`.
Layout heap_image(const std::string& segment, uint8_t O = 8, uint8_t L = 8) {
  Layout b(64);
  b.at(0).str("HEAP").u8(0).fill(3).u(segment.size(), L).u(8, L).u(64, O);
  b.at(64).str(segment);
  return b;
}

TEST(LocalHeap, NamesAtTheirOffsets) {
  // The length is explicit because the names are split by NULs; 25 also takes in the literal's own
  // terminator.
  const std::string seg("\0\0\0\0\0\0\0\0big\0small\0\xc3\xa9t\xc3\xa9\0", 25);
  for (uint8_t w : {4, 8}) {
    auto b = heap_image(seg, w, w);
    MemoryStorage s(b.vec());
    auto h = LocalHeap::read(s, 0, w, w);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->data_segment_size, seg.size());
    EXPECT_EQ(h->free_list_offset, 8u);
    EXPECT_EQ(h->data_segment_address, 64u);
    EXPECT_EQ(*h->string_at(s, 8), "big");
    EXPECT_EQ(*h->string_at(s, 12), "small");
    EXPECT_EQ(*h->string_at(s, 18), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(*h->string_at(s, 0), "");
  }
}

TEST(LocalHeap, Refusals) {
  {
    auto b = heap_image(std::string("ab\0cd", 5));
    MemoryStorage s(b.vec());
    auto h = LocalHeap::read(s, 0, 8, 8);
    ASSERT_TRUE(h.ok());
    // Offset 4 is the final 'd', with no NUL before the segment ends; offset 5 equals the size and
    // is already outside.
    EXPECT_EQ(h->string_at(s, 4).error().message(), "invalid data: local heap string missing null terminator");
    EXPECT_EQ(h->string_at(s, 5).error().message(), "offset 0x5 is out of bounds");
  }
  {
    auto b = heap_image(std::string("\xff\x41\0", 3));
    MemoryStorage s(b.vec());
    EXPECT_EQ(LocalHeap::read(s, 0, 8, 8)->string_at(s, 0).error().message(),
              "invalid data: invalid UTF-8 in local heap string: invalid utf-8 sequence of 1 bytes from index 0");
  }
  {
    // 50 is within the 100-byte segment, so the size check alone would pass; the sum would wrap to
    // 39.
    LocalHeap h{100, 0, ~0ull - 10};  // the address of the name would pass 2^64
    MemoryStorage s({});
    EXPECT_EQ(h.string_at(s, 50).error().message(), "offset 0x32 is out of bounds");
  }
  auto b = heap_image("x");
  auto sig = b.vec();
  sig[0] = 'h';
  MemoryStorage ss(sig);
  EXPECT_EQ(LocalHeap::read(ss, 0, 8, 8).error().message(), "invalid local heap signature");
  auto ver = b.vec();
  ver[4] = 1;
  MemoryStorage vs(ver);
  EXPECT_EQ(LocalHeap::read(vs, 0, 8, 8).error().message(), "unsupported local heap version 1");
}

Layout snod(uint16_t n, uint8_t O = 8) {
  Layout b;
  b.at(0).str("SNOD").u8(1).u8(0).u16(n);
  for (uint16_t i = 0; i < n; ++i) {
    b.u(8 * (i + 1), O).u(0x1000 + i, O).u32(i == 1 ? 1 : 0).u32(0);
    // Both scratch values are written for each entry, but they count as addresses only where the
    // cache type is 1.
    b.u(0x7777, O).u(0x8888, O).fill(16 - 2 * O);
  }
  return b;
}

TEST(SymbolTableNode, EntriesInFileOrder) {
  for (uint8_t O : {4, 8}) {
    auto b = snod(3, O);
    MemoryStorage s(b.vec());
    auto n = SymbolTableNode::read(s, 0, O, O);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(n->entries.size(), 3u);
    EXPECT_EQ(n->entries[2].link_name_offset, 24u);
    EXPECT_EQ(n->entries[2].object_header_address, 0x1002u);
    EXPECT_EQ(n->entries[1].cache_type, 1u);
    EXPECT_EQ(n->entries[1].btree_address, 0x7777u);
    EXPECT_FALSE(n->entries[0].btree_address.has_value());
    // Two reads for three entries: the entries are not fetched one by one.
    EXPECT_EQ(s.reads, 2);
  }
  auto b = snod(2);
  auto sig = b.vec();
  sig[1] = 'n';
  MemoryStorage ss(sig);
  EXPECT_EQ(SymbolTableNode::read(ss, 0, 8, 8).error().message(), "invalid data: expected SNOD signature at offset 0x0");
  auto ver = b.vec();
  ver[4] = 2;
  MemoryStorage vs(ver);
  EXPECT_EQ(SymbolTableNode::read(vs, 0, 8, 8).error().message(), "invalid data: unsupported symbol table node version 2");
  auto cut = b.vec();
  // Cuts halfway through the second 40-byte entry, after the 8-byte node header.
  cut.resize(8 + 40 + 20);
  MemoryStorage cs(cut);
  EXPECT_EQ(SymbolTableNode::read(cs, 0, 8, 8).error().kind(), Hdf5Error::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace hdf5
