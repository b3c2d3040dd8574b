/*
 * Builds version 1 B-tree nodes byte by byte in memory and checks what the tree walk returns for
 * them. The tests place nodes at chosen offsets with write_node, wrap the bytes in a MemoryStorage
 * and start the walk at the root's offset, so a child address is simply a position in the same
 * buffer. Results are compared by child address and key, with and without a chunk window. Broken
 * trees must fail with an exact error message.
 */
#include "hdf5/format/btree_v1.h"
#include "hdf5/chunk_index/btree_chunks.h"

#include <gtest/gtest.h>

#include "structure_support.h"

namespace hdf5 {
namespace {

using detail::IndexSource;
using detail::walk_btree_v1_chunks;

using h5test::Layout;
using h5test::MemoryStorage;

// Writes a "TREE" node at `at`. Group keys are heap offsets; chunk keys (ndims given) are offset lists.
struct NodeSpec {
  // Selects the key form in write_node: 0 writes group keys, other values write chunk keys.
  uint8_t type = 0;
  uint8_t level = 0;
  std::vector<std::vector<uint64_t>> keys;  // N + 1 keys
  std::vector<uint64_t> children;           // N children
};

// Writes the node header with both sibling addresses undefined, then key and child in turn, then
// the closing key. There must be one key more than there are children, and at least one key, since
// the last is written unconditionally. O is the width of addresses, L that of group keys.
void write_node(Layout& b, size_t at, const NodeSpec& n, uint8_t O = 8, uint8_t L = 8) {
  b.at(at).str("TREE").u8(n.type).u8(n.level).u16(n.children.size()).u(undefined_address(O), O).u(
      undefined_address(O), O);
  auto key = [&](const std::vector<uint64_t>& k) {
    if (n.type == 0) {
      b.u(k[0], L);
    } else {
      // The chunk size is derived from the first offset so that a test can tell keys apart: the
      // chunk at offset 40 gets size 140.
      b.u32(100 + k[0]).u32(0);  // chunk size, filter mask
      for (uint64_t off : k) b.u64(off);
    }
  };
  for (size_t i = 0; i < n.children.size(); ++i) {
    key(n.keys[i]);
    b.u(n.children[i], O);
  }
  key(n.keys.back());
}

TEST(BTreeV1, UndefinedRootIsEmptyWithoutAnyRead) {
  // The undefined address depends on the address width, so each width is tried. The storage is
  // empty and counts its reads, which shows that the walk stops before touching it.
  for (uint8_t O : {2, 4, 8}) {
    MemoryStorage s({});
    auto r = walk_btree_v1(s, O, 8, std::nullopt, undefined_address(O));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(s.reads, 0);
  }
}

TEST(BTreeV1, GroupTreeOfTwoLevelsComesBackInKeyOrder) {
  Layout b(4096);
  // The root is at level 1 and points to leaves at 300 and 500. Only leaf entries are expected
  // back: neither the root's own children nor the closing keys 4, 10 and 16 appear in the result.
  write_node(b, 100, {0, 1, {{0}, {8}, {16}}, {300, 500}});
  write_node(b, 300, {0, 0, {{0}, {2}, {4}}, {1000, 1001}});
  write_node(b, 500, {0, 0, {{8}, {10}}, {1002}});
  MemoryStorage s(b.vec());
  auto r = walk_btree_v1(s, 8, 8, std::nullopt, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const uint64_t want_child[] = {1000, 1001, 1002};
  const uint64_t want_key[] = {0, 2, 8};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].child, want_child[i]);
    EXPECT_EQ(std::get<BTreeV1GroupKey>((*r)[i].key).heap_offset, want_key[i]);
  }
}

TEST(BTreeV1, LeafWithoutEntriesYieldsNothing) {
  Layout b(512);
  // A node without children still has its one closing key.
  write_node(b, 0, {0, 0, {{0}}, {}});
  MemoryStorage s(b.vec());
  auto r = walk_btree_v1(s, 8, 8, std::nullopt, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(BTreeV1, ChunkWindowAdmitsCoordinatesWithinBothBounds) {
  // One-dimensional chunks of 10 elements at offsets 0, 10, ..., 50: coordinates 0..5.
  Layout b(4096);
  NodeSpec leaf{1, 0, {}, {}};
  // Seven keys for six children; the last, at offset 60, only closes the node. The second number
  // in each key is the trailing offset beyond the one real dimension.
  for (uint64_t i = 0; i <= 6; ++i) leaf.keys.push_back({i * 10, 0});
  for (uint64_t i = 0; i < 6; ++i) leaf.children.push_back(2000 + i);
  write_node(b, 0, leaf);
  MemoryStorage s(b.vec());
  const uint32_t dims[] = {10};
  struct Case {
    uint64_t first, last;
    std::vector<uint64_t> children;
  };
  // Both window ends are inclusive, and a window may reach past the last chunk or miss the chunks
  // altogether.
  const Case cases[] = {
      {0, 5, {2000, 2001, 2002, 2003, 2004, 2005}},
      {2, 3, {2002, 2003}},  // offset 30 = last·10 admitted, 40 = (last+1)·10 not
      {5, 9, {2005}},
      {6, 9, {}},
  };
  for (const auto& c : cases) {
    ChunkWindow w{{c.first}, {c.last}};
    auto r = walk_btree_v1_chunks(IndexSource{s, 8, 8}, 1, dims, &w, 0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<uint64_t> got;
    for (const auto& e : *r) got.push_back(e.child);
    EXPECT_EQ(got, c.children) << "window " << c.first << ".." << c.last;
  }
  auto all = walk_btree_v1_chunks(IndexSource{s, 8, 8}, 1, dims, nullptr, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 6u);
  const auto& key = std::get<BTreeV1ChunkKey>((*all)[4].key);
  EXPECT_EQ(key.chunk_size, 140u);
  EXPECT_EQ(key.offsets, (std::vector<uint64_t>{40, 0}));
}

TEST(BTreeV1, TwoDimensionalChunkKeysWithFourByteOffsets) {
  // Key 8 + 8·3 = 32 bytes, node 16 + 4·N + 32·(N + 1): two entries take 16 + 8 + 96 = 120 bytes.
  Layout b;
  write_node(b, 0, {1, 0, {{0, 0, 0}, {0, 4, 0}, {4, 0, 0}}, {700, 800}}, 4, 4);
  // This layout starts empty, so its size is exactly what write_node wrote. Addresses shrink to 4
  // bytes here, but the offsets inside chunk keys stay at 8.
  ASSERT_EQ(b.size(), 120u);
  MemoryStorage s(b.vec());
  const uint32_t dims[] = {4, 4};
  auto r = walk_btree_v1_chunks(IndexSource{s, 4, 4}, 2, dims, nullptr, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].child, 800u);
  EXPECT_EQ(std::get<BTreeV1ChunkKey>((*r)[1].key).offsets, (std::vector<uint64_t>{0, 4, 0}));
}

TEST(BTreeV1, RefusedTrees) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> build;
    // Needed for chunk trees, whose key length depends on the number of dimensions; without it a
    // chunk node cannot be parsed.
    std::optional<uint32_t> ndims;
    std::string message;
  };
  // The cases write a node and then damage it, or write one that is wrong from the start. In the
  // truncated case the node takes 24 header bytes, three 8-byte keys and two 8-byte children, 64
  // in total, but only 40 are left.
  const std::vector<Case> cases = {
      {"bad signature", [](Layout& b) { write_node(b, 0, {0, 0, {{0}}, {}}); b.at(0).str("TRE!"); },
       std::nullopt, "invalid B-tree signature"},
      {"node type 2", [](Layout& b) { write_node(b, 0, {0, 0, {{0}}, {}}); b.at(4).u8(2); }, std::nullopt,
       "invalid data: unknown v1 B-tree node type: 2"},
      {"chunk node in a group tree", [](Layout& b) { write_node(b, 0, {1, 0, {{0, 0}}, {}}); }, std::nullopt,
       "invalid data: ndims required for raw data chunk B-tree keys"},
      {"child not one level down",
       [](Layout& b) {
         write_node(b, 0, {0, 2, {{0}, {9}}, {200}});
         write_node(b, 200, {0, 0, {{0}, {1}}, {900}});
       },
       std::nullopt, "invalid data: v1 B-tree node at 0xc8 has level 0, its parent expects 1"},
      {"child pointing back at its parent",
       [](Layout& b) { write_node(b, 64, {0, 1, {{0}, {9}}, {64}}); }, std::nullopt,
       "invalid data: v1 B-tree node at 0x40 is reached twice"},
      {"node cut short by the file", [](Layout& b) { write_node(b, 0, {0, 0, {{0}, {1}, {2}}, {5, 6}}); b.vec().resize(40); },
       std::nullopt, "unexpected end of data at offset 0 (need 64 bytes, have 40)"},
  };
  for (const auto& c : cases) {
    Layout b(1024);
    c.build(b);
    MemoryStorage s(b.vec());
    // The self-referencing node sits at 64, the other roots at 0. Its level is also wrong for a
    // child, yet the expected error is the repeated visit, so that check has to come before the
    // level check.
    const uint64_t root = std::string(c.what).find("back") != std::string::npos ? 64 : 0;
    auto r = walk_btree_v1(s, 8, 8, c.ndims, root);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace hdf5
