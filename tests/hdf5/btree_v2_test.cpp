/*
 * Builds version 2 B-trees in memory and checks header parsing, record decoding, pointer widths
 * and the collection of records. The writers produce a header, leaves and internal nodes with
 * valid checksums; tests then read the header from the storage and pass it to the collector, which
 * starts from the root address and counts it holds. Damage is introduced either by rewriting the
 * header, which renews its checksum, or by changing stored bytes, which leaves the old checksum in
 * place. Which error comes back thus also fixes the order of the checks.
 */
#include "hdf5/format/btree_v2.h"
#include "hdf5/chunk_index/btree_chunks.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

using detail::IndexSource;
using detail::collect_btree_v2_chunks;

using h5test::Layout;
using h5test::MemoryStorage;

// Widths in bytes used throughout: the first for addresses, the second for the header's total
// record count.
constexpr uint8_t O = 8;
constexpr uint8_t L = 8;

// Root count and total are separate arguments so that tests can make them disagree with each other
// or with the tree. The fields take 34 bytes, and the checksum must be written last because it
// covers everything from the start of the header.
void write_header(Layout& b, size_t at, uint8_t type, uint32_t node_size, uint16_t record_size, uint16_t depth,
                  uint64_t root, uint16_t root_records, uint64_t total) {
  b.at(at).str("BTHD").u8(0).u8(type).u32(node_size).u16(record_size).u16(depth).u8(100).u8(40).u(root, O).u16(
      root_records).u(total, L);
  b.checksum_from(at);
}

// A type 10 record of one dimension: address, then the scaled offset.
std::vector<uint8_t> chunk_record(uint64_t coord) {
  // Two 8-byte fields make 16 bytes, the record size that chunk tree headers in these tests
  // declare. The address differs per coordinate.
  Layout r;
  r.u64(0x1000 + coord).u64(coord);
  return r.vec();
}

// The checksum follows directly after the last record, not at the end of the node.
void write_leaf(Layout& b, size_t at, uint8_t type, uint32_t node_size, const std::vector<std::vector<uint8_t>>& recs) {
  b.at(at).str("BTLF").u8(0).u8(type);
  for (const auto& r : recs) b.raw(r);
  b.checksum_from(at);
  // Extends the layout to the full node size, so that reading a whole node stays within the
  // storage even when it is the last one written.
  if (b.size() < at + node_size) b.at(at + node_size - 1).u8(0);
}

// The first count covers the records in the child node itself, the second those in its whole
// subtree. A depth-1 parent writes no total, so the tests pass 0 there.
struct Child {
  uint64_t address;
  uint64_t records;
  uint64_t total;
};

// The records come first and all child pointers after them, so n records must be accompanied by n
// + 1 children.
void write_internal(Layout& b, size_t at, uint8_t type, uint32_t node_size, uint16_t record_size, uint16_t depth,
                    const std::vector<std::vector<uint8_t>>& recs, const std::vector<Child>& children) {
  // The widths come from the library function itself; PointerWidthsByDepth checks that function
  // against numbers worked out by hand.
  const auto w = btree_v2_pointer_widths(node_size, record_size, O, depth);
  b.at(at).str("BTIN").u8(0).u8(type);
  for (const auto& r : recs) b.raw(r);
  for (const auto& c : children) {
    b.u(c.address, O).u(c.records, w.count);
    if (w.total) b.u(c.total, w.total);
  }
  b.checksum_from(at);
  if (b.size() < at + node_size) b.at(at + node_size - 1).u8(0);
}

// Reduces one-dimensional chunk records to their coordinates, keeping their order. A record of
// another type makes std::get throw.
std::vector<uint64_t> coords(const std::vector<BTreeV2Record>& recs) {
  std::vector<uint64_t> out;
  for (const auto& r : recs) out.push_back(std::get<BTreeV2Chunk>(r).scaled_offsets.at(0));
  return out;
}

TEST(BTreeV2, HeaderFieldsAndChecksum) {
  Layout b;
  write_header(b, 0, 5, 512, 11, 0, 0x200, 3, 3);
  MemoryStorage s(b.vec());
  auto h = BTreeV2Header::read(s, 0, O, L);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->record_type, 5);
  EXPECT_EQ(h->node_size, 512u);
  EXPECT_EQ(h->record_size, 11);
  EXPECT_EQ(h->root_address, 0x200u);
  EXPECT_EQ(h->root_records, 3);
  EXPECT_EQ(h->total_records, 3u);
  EXPECT_EQ(h->split_percent, 100);
  EXPECT_EQ(h->merge_percent, 40);

  auto damaged = b.vec();
  // Byte 17 belongs to the root address, turning 0x200 into 0x300. That is still a plausible
  // value, so only the checksum can reveal the change.
  damaged[17] ^= 1;
  MemoryStorage ds(damaged);
  auto bad = BTreeV2Header::read(ds, 0, O, L);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Hdf5Error::Kind::ChecksumMismatch);
  // The error's first value is the stored checksum, found at offset 34 behind the header fields.
  // The damage did not touch it, so the intact copy can supply it.
  EXPECT_EQ(bad.error().value(0), common::load_le32(b.vec().data() + 34));

  auto sig = b.vec();
  // Changing the signature or the version also invalidates the checksum. The expected messages
  // therefore require both to be checked before it.
  sig[3] = 'X';
  MemoryStorage ss(sig);
  EXPECT_EQ(BTreeV2Header::read(ss, 0, O, L).error().message(), "invalid B-tree v2 signature: header");
  auto ver = b.vec();
  ver[4] = 1;
  MemoryStorage vs(ver);
  EXPECT_EQ(BTreeV2Header::read(vs, 0, O, L).error().message(), "unsupported B-tree version 1");
}

TEST(BTreeV2, CountsAreCheckedBeforeAnyNodeIsRead) {
  struct Case {
    uint64_t root;
    uint16_t root_records;
    uint64_t total;
    std::string message;  // empty: an empty result
  };
  const uint64_t undef = undefined_address(O);
  // A tree with both counts 0 is empty whether or not its root address is defined. In the row with
  // an undefined root, 2 root records and a total of 0, two rules are broken and the undefined
  // address is the one reported.
  const Case cases[] = {
      {undef, 0, 0, ""},
      {0x100, 0, 0, ""},
      {0x100, 0, 3, "invalid data: inconsistent B-tree v2 counts: root has 0, tree declares 3 total"},
      {0x100, 2, 0, "invalid data: inconsistent B-tree v2 counts: root has 2, tree declares 0 total"},
      {undef, 2, 0, "invalid data: non-empty B-tree v2 has an undefined root address"},
      {undef, 2, 2, "invalid data: non-empty B-tree v2 has an undefined root address"},
  };
  for (const auto& c : cases) {
    BTreeV2Header h;
    h.record_type = 10;
    h.node_size = 512;
    h.record_size = 16;
    h.root_address = c.root;
    h.root_records = c.root_records;
    h.total_records = c.total;
    // With no bytes behind it, the storage could not serve a node at 0x100; the read counter
    // confirms that none is requested, in the accepted and refused cases alike.
    MemoryStorage s({});
    auto r = collect_btree_v2_records(s, h, O, L, nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(s.reads, 0);
  }
}

TEST(BTreeV2, LeafOfLinkNameRecordsInFileOrder) {
  Layout b(2048);
  std::vector<std::vector<uint8_t>> recs;
  for (uint32_t i = 0; i < 3; ++i) {
    Layout r;
    // The hashes descend (0x3000, 0x2000, 0x1000), so a collector that sorted its records would
    // fail here. Each record is 4 + 7 = 11 bytes, as the header declares.
    r.u32(0x1000 * (3 - i)).u8(0).u32(0x40 + i).u16(9);  // hash, then a 7-byte heap ID
    recs.push_back(r.vec());
  }
  write_leaf(b, 1024, 5, 512, recs);
  write_header(b, 0, 5, 512, 11, 0, 1024, 3, 3);
  MemoryStorage s(b.vec());
  auto h = BTreeV2Header::read(s, 0, O, L);
  ASSERT_TRUE(h.ok());
  auto r = collect_btree_v2_records(s, *h, O, L, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& ln = std::get<BTreeV2LinkName>((*r)[i]);
    EXPECT_EQ(ln.hash, 0x1000 * (3 - i));
    // The heap ID is kept as raw bytes: the leading 0, then the two integers in little-endian
    // order.
    EXPECT_EQ(ln.heap_id, (std::vector<uint8_t>{0, static_cast<uint8_t>(0x40 + i), 0, 0, 0, 9, 0}));
  }
}

TEST(BTreeV2, RecordsOfEveryDecodedType) {
  Layout co;
  co.u64(77).u8(0).u32(5).u16(3);
  auto r6 = decode_btree_v2_record(co.vec(), 6, O, std::nullopt);
  ASSERT_TRUE(r6.ok());
  EXPECT_EQ(std::get<BTreeV2LinkCreationOrder>(*r6).creation_order, 77u);
  EXPECT_EQ(std::get<BTreeV2LinkCreationOrder>(*r6).heap_id.size(), 7u);

  Layout an;
  an.u8(0).u32(0x11).u16(4).u8(0).u8(1).u32(9).u32(0xABCD);  // 8-byte ID, flags, creation order, hash
  auto r8 = decode_btree_v2_record(an.vec(), 8, O, std::nullopt);
  ASSERT_TRUE(r8.ok());
  const auto& a8 = std::get<BTreeV2AttributeName>(*r8);
  EXPECT_EQ(a8.heap_id.size(), 8u);
  EXPECT_EQ(a8.flags, 1);
  EXPECT_EQ(a8.creation_order, 9u);
  EXPECT_EQ(a8.hash, 0xABCDu);

  Layout ac;
  ac.u8(0).u32(0x11).u16(4).u8(0).u32(12);
  auto r9 = decode_btree_v2_record(ac.vec(), 9, O, std::nullopt);
  ASSERT_TRUE(r9.ok());
  EXPECT_EQ(std::get<BTreeV2AttributeCreationOrder>(*r9).creation_order, 12u);

  Layout c10;
  c10.u64(0x5000).u64(3).u64(4);
  // No rank is given for this type, so the number of offsets follows from the length: 24 bytes
  // less the 8-byte address leave two.
  auto r10 = decode_btree_v2_record(c10.vec(), 10, O, std::nullopt);
  ASSERT_TRUE(r10.ok());
  EXPECT_EQ(std::get<BTreeV2Chunk>(*r10).address, 0x5000u);
  EXPECT_EQ(std::get<BTreeV2Chunk>(*r10).scaled_offsets, (std::vector<uint64_t>{3, 4}));

  Layout raw;
  raw.u32(1).u32(2);
  // A type without a decoder of its own is not an error: its number and its bytes are returned
  // unchanged.
  auto r7 = decode_btree_v2_record(raw.vec(), 7, O, std::nullopt);
  ASSERT_TRUE(r7.ok());
  EXPECT_EQ(std::get<BTreeV2Raw>(*r7).record_type, 7);
  EXPECT_EQ(std::get<BTreeV2Raw>(*r7).bytes, raw.vec());
}

TEST(BTreeV2, FilteredChunkSizeFieldWidthFollowsTheRank) {
  struct Case {
    unsigned width;  // chunk-size field bytes written
    uint32_t rank;
    bool ok;
  };
  // Record = address (8) + chunk size (width) + filter mask (4) + 8 per dimension.
  const Case cases[] = {{1, 1, true}, {3, 2, true}, {8, 3, true}, {4, 2, true}};
  for (const auto& c : cases) {
    Layout r;
    // The value is cut to the field width: 1 byte keeps 0xBC, 3 bytes keep 0x789ABC. Width 8 needs
    // its own branch because shifting a 64-bit value by 64 is undefined in C++.
    r.u64(0x9000).u(0x123456789ABCull & ((c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1)), c.width).u32(0b10);
    for (uint32_t d = 0; d < c.rank; ++d) r.u64(d + 5);
    // The decoder is told the rank but not the width. For width 3 at rank 2 the record has 31
    // bytes, and 8 + 4 + 16 of them are accounted for, leaving 3.
    auto rec = decode_btree_v2_record(r.vec(), 11, O, c.rank);
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    const auto& f = std::get<BTreeV2FilteredChunk>(*rec);
    EXPECT_EQ(f.address, 0x9000u);
    EXPECT_EQ(f.chunk_size, 0x123456789ABCull & ((c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1)));
    EXPECT_EQ(f.filter_mask, 2u);
    ASSERT_EQ(f.scaled_offsets.size(), c.rank);
    EXPECT_EQ(f.scaled_offsets.back(), 5 + c.rank - 1);
  }
  std::vector<uint8_t> short_rec(8 + 4 + 16, 0);  // no byte left for the chunk size at rank 2
  auto none = decode_btree_v2_record(short_rec, 11, O, 2u);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "invalid data: B-tree v2 filtered chunk record of 28 bytes leaves 0 bytes for the chunk size at rank 2");
  // At rank 1 this leaves 9 bytes for the chunk size, more than a 64-bit value can hold. Without a
  // rank the same record is refused too, since the split between size field and offsets is then
  // unknown.
  std::vector<uint8_t> long_rec(8 + 9 + 4 + 8, 0);
  EXPECT_FALSE(decode_btree_v2_record(long_rec, 11, O, 1u).ok());
  EXPECT_FALSE(decode_btree_v2_record(long_rec, 11, O, std::nullopt).ok());
}

TEST(BTreeV2, PointerWidthsByDepth) {
  struct Case {
    uint32_t node;
    uint16_t record;
    uint16_t depth;
    unsigned count, total;
  };
  // The count must be wide enough for the fullest possible child, the total for the fullest
  // possible subtree. A leaf spends 10 bytes on signature, version, type and checksum, so (512 -
  // 10) / 11 gives 45. At depth 1 the children are leaves and need no total, hence width 0. In the
  // last row the subtree can hold 227·510 + 226 = 115996 records, too many for 2 bytes.
  const Case cases[] = {
      {512, 11, 1, 1, 0},    // leaf capacity 45
      {4096, 8, 1, 2, 0},    // leaf capacity 510
      {8, 8, 1, 1, 0},       // no room at all
      // Depth 2, node 512, record 11: max(0) = 45; depth-1 entries 8 + 1 bytes: max(1) = (502-9)/20 = 24,
      // cum(1) = 25·45 + 24 = 1149, so the children of a depth-2 node count in 1 byte, their totals in 2.
      {512, 11, 2, 1, 2},
      // Depth 3: depth-2 entries 8 + 1 + 2: max(2) = (502-11)/22 = 22, cum(2) = 23·1149 + 22 = 26449.
      {512, 11, 3, 1, 2},
      // Depth 4: depth-3 entries 11 bytes again: max(3) = 22, cum(3) = 23·26449 + 22 = 608349 (3 bytes).
      {512, 11, 4, 1, 3},
      // 4096 / 8: max(0) = 510, depth-1 entries 8 + 2: max(1) = (4086-10)/18 = 226 (1 byte), cum(1) = 227·510 + 226.
      {4096, 8, 2, 1, 3},
  };
  for (const auto& c : cases) {
    auto w = btree_v2_pointer_widths(c.node, c.record, O, c.depth);
    EXPECT_EQ(w.count, c.count) << c.node << "/" << c.record << " depth " << c.depth;
    EXPECT_EQ(w.total, c.total) << c.node << "/" << c.record << " depth " << c.depth;
  }
}

// A depth-2 chunk tree over coordinates 0..17: root [5, 11]; depth-1 nodes [1, 3], [7, 9], [13, 15];
// leaves of one record between them.
struct DepthTwo {
  Layout b{16384};
  static constexpr uint32_t kNode = 256;
  static constexpr uint16_t kRec = 16;
  DepthTwo() {
    size_t next = 1024;
    // Hands out consecutive node slots from 1024 on. Children are placed before their parent
    // because the parent stores their addresses; the first leaf therefore sits at 1024, where the
    // damage tests below expect it.
    auto alloc = [&] { size_t a = next; next += kNode; return a; };
    std::vector<Child> root_children;
    for (uint64_t base : {0, 6, 12}) {
      std::vector<Child> kids;
      for (uint64_t leaf : {base, base + 2, base + 4}) {
        const size_t at = alloc();
        write_leaf(b, at, 10, kNode, {chunk_record(leaf)});
        kids.push_back({at, 1, 0});
      }
      const size_t at = alloc();
      write_internal(b, at, 10, kNode, kRec, 1, {chunk_record(base + 1), chunk_record(base + 3)}, kids);
      // Two records of its own plus three single-record leaves make a subtree of 5. With the
      // root's two records the tree holds 3·5 + 2 = 17, at coordinates 0 to 16.
      root_children.push_back({at, 2, 5});
    }
    root = alloc();
    write_internal(b, root, 10, kNode, kRec, 2, {chunk_record(5), chunk_record(11)}, root_children);
    write_header(b, 0, 10, kNode, kRec, 2, root, 2, 17);
  }
  size_t root = 0;
};

TEST(BTreeV2, DepthTwoTreeInKeyOrder) {
  DepthTwo t;
  MemoryStorage s(t.b.vec());
  auto h = BTreeV2Header::read(s, 0, O, L);
  ASSERT_TRUE(h.ok());
  auto r = collect_btree_v2_records(s, *h, O, L, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 17; ++i) want.push_back(i);
  // Ascending order requires each internal record to be emitted between the subtrees on either
  // side of it.
  EXPECT_EQ(coords(*r), want);

  // The window takes in leaf 4, the root's record 5 and part of the second subtree, so records in
  // internal nodes have to be tested against it as well. Collecting 6 of the 17 declared records
  // is not an error here.
  ChunkWindow w{{4}, {9}};
  auto win = collect_btree_v2_chunks(IndexSource{s, O, L}, *h, &w, 1);
  ASSERT_TRUE(win.ok());
  EXPECT_EQ(coords(*win), (std::vector<uint64_t>{4, 5, 6, 7, 8, 9}));
}

TEST(BTreeV2, CountsAndDamagedNodesAreRefused) {
  {
    // The header declares fewer records than the tree holds: collecting stops as soon as it is exceeded.
    DepthTwo t;
    // Writing the header again renews its checksum, leaving the total as the only thing wrong.
    write_header(t.b, 0, 10, DepthTwo::kNode, DepthTwo::kRec, 2, t.root, 2, 6);
    MemoryStorage s(t.b.vec());
    auto h = BTreeV2Header::read(s, 0, O, L);
    auto r = collect_btree_v2_records(s, *h, O, L, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid data: B-tree v2 traversal collected 7 records, header declares 6");
  }
  {
    DepthTwo t;
    // One record too many is declared, which can only be noticed once the whole tree has been
    // walked.
    write_header(t.b, 0, 10, DepthTwo::kNode, DepthTwo::kRec, 2, t.root, 2, 18);
    MemoryStorage s(t.b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid data: B-tree v2 traversal collected 17 records, header declares 18");
  }
  {
    DepthTwo t;
    write_header(t.b, 0, 10, DepthTwo::kNode, DepthTwo::kRec, 33, t.root, 2, 17);
    MemoryStorage s(t.b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid data: B-tree v2 depth 33 exceeds the supported 32 levels");
  }
  struct Case {
    const char* what;
    size_t offset;  // byte of the first leaf (at 1024) to change
    uint8_t value;
    std::string message;
  };
  // The leaf's checksum is not renewed after the change, so these messages also require signature,
  // version and type to be checked before it.
  const Case cases[] = {
      {"leaf signature", 0, 'X', "invalid B-tree v2 signature: leaf node"},
      {"leaf version", 4, 2, "unsupported B-tree version 2"},
      {"leaf type", 5, 11, "invalid data: B-tree v2 leaf node type mismatch: header says 10, node says 11"},
  };
  for (const auto& c : cases) {
    DepthTwo t;
    t.b.vec()[1024 + c.offset] = c.value;
    MemoryStorage s(t.b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  {
    DepthTwo t;
    // A leaf's records start at byte 6, so this alters the record's address. The node still
    // parses, and only the checksum gives the damage away.
    t.b.vec()[1024 + 7] ^= 0x40;  // inside the leaf's record
    MemoryStorage s(t.b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::ChecksumMismatch);
  }
  {
    DepthTwo t;
    t.b.vec()[t.root] = 'X';
    MemoryStorage s(t.b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    EXPECT_EQ(r.error().message(), "invalid B-tree v2 signature: internal node");
  }
  {
    // A leaf claiming more records than its node holds is refused before anything is sized from it.
    Layout b(4096);
    // A 64-byte node has room for (64 - 10) / 16 = 3 records. The header claims 4 both for the
    // root and in total, so the comparison of the two counts passes and the capacity check has to
    // catch it.
    write_leaf(b, 1024, 10, 64, {chunk_record(0)});
    write_header(b, 0, 10, 64, 16, 0, 1024, 4, 4);
    MemoryStorage s(b.vec());
    auto r = collect_btree_v2_records(s, *BTreeV2Header::read(s, 0, O, L), O, L, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid data: B-tree v2 node at 0x400 claims 4 records, more than its 64 bytes hold");
  }
}

TEST(BTreeV2, UndefinedChildIsSkippedAndTheShortfallReported) {
  Layout b(8192);
  write_leaf(b, 2048, 10, 256, {chunk_record(2)});
  // The first child is declared to hold one record but has no address. Only the node's own record
  // 1 and the leaf's record 2 can be reached.
  write_internal(b, 1024, 10, 256, 16, 1, {chunk_record(1)}, {{undefined_address(O), 1, 0}, {2048, 1, 0}});
  write_header(b, 0, 10, 256, 16, 1, 1024, 1, 3);
  MemoryStorage s(b.vec());
  auto h = BTreeV2Header::read(s, 0, O, L);
  auto r = collect_btree_v2_records(s, *h, O, L, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid data: B-tree v2 traversal collected 2 records, header declares 3");
  ChunkWindow w{{0}, {9}};
  // The same tree is accepted when a window is given, even one that covers all its coordinates:
  // the declared total is enforced only for a full collection.
  auto win = collect_btree_v2_chunks(IndexSource{s, O, L}, *h, &w, 1);
  ASSERT_TRUE(win.ok());
  EXPECT_EQ(coords(*win), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace hdf5
