// Chunk indexes written by the HDF5 library, read through both B-tree versions and compared with the
// library's own listing of the stored chunks.
#include <algorithm>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "hdf5/chunk_index/btree_chunks.h"
#include "hdf5/format/btree_v1.h"
#include "hdf5/format/btree_v2.h"
#include "hdf5/object/group.h"
#include "hdf5/format/object_header.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

using detail::IndexSource;
using detail::walk_btree_v1_chunks;

const char* const kChunkBtreesScript = "hdf5_chunk_btrees.py";

// Both the library's listing and the decoded index entries are reduced to this form, so the two
// can be compared field by field. Ordering looks at the offsets alone; sorting two lists of chunks
// therefore pairs them up by position in the dataset.
struct Chunk {
  std::vector<uint64_t> offsets;  // element offsets
  uint64_t address = 0;
  std::optional<uint64_t> size;  // absent where the index does not store it
  uint32_t mask = 0;
  bool operator<(const Chunk& o) const { return offsets < o.offsets; }
};

// Groups the listing's rows by file name and dataset name (columns 1 and 2), keeping the rows of a
// group in the order they were read. Nothing is sorted here, so callers sort before comparing. A
// number that does not parse makes std::stoull throw.
std::map<std::pair<std::string, std::string>, std::vector<Chunk>> btree_oracle() {
  std::map<std::pair<std::string, std::string>, std::vector<Chunk>> out;
  for (const auto& row : h5test::read_oracle(h5test::fixture(kChunkBtreesScript, "chunks_oracle.txt"))) {
    Chunk c;
    for (const auto& o : h5test::split(row[3], ',')) c.offsets.push_back(std::stoull(o));
    c.address = std::stoull(row[4]);
    // The listing gives a size for every chunk, even where the index itself stores none.
    c.size = std::stoull(row[5]);
    c.mask = static_cast<uint32_t>(std::stoul(row[6]));
    out[{row[1], row[2]}].push_back(c);
  }
  return out;
}

struct Opened {
  std::shared_ptr<const Hdf5File> file;
  std::vector<uint32_t> chunk_dims;
  uint32_t rank = 0;
  uint64_t index_address = 0;
};

// Non-fatal EXPECT checks are used because gtest's ASSERT macros work only in functions returning
// void.
Opened open_dataset(const std::string& fname, const std::string& dname) {
  Opened o;
  auto f = Hdf5File::open(h5test::fixture(kChunkBtreesScript, fname));
  EXPECT_TRUE(f.ok());
  o.file = *f;
  auto members = root_group(o.file).members();
  EXPECT_TRUE(members.ok());
  for (const auto& m : *members) {
    if (m.name != dname) continue;
    auto header = o.file->object_header(m.address);
    EXPECT_TRUE(header.ok());
    const auto* space = (*header)->first<Dataspace>();
    const auto* layout = (*header)->first<DataLayout>();
    EXPECT_TRUE(space && layout);
    const auto* chunked = layout->as<DataLayout::Chunked>();
    EXPECT_TRUE(chunked);
    o.rank = space->rank;
    // Only the first rank entries are copied, so chunk_dims has one entry per dataset dimension
    // whatever else the layout lists after them.
    o.chunk_dims.assign(chunked->dims.begin(), chunked->dims.begin() + o.rank);
    // The same field serves both tree versions: the version 1 tests treat it as the root node's
    // address, the version 2 test as the address of the tree header.
    o.index_address = chunked->address;
  }
  return o;
}

// Walks the tree and converts its entries in the order they arrive, which lets the caller check
// that order. A null window admits every chunk.
std::vector<Chunk> read_v1(const Opened& o, const ChunkWindow* window) {
  auto entries = walk_btree_v1_chunks(IndexSource{*o.file->storage, o.file->offset_size(), o.file->length_size()},
                                      o.rank, o.chunk_dims, window, o.index_address);
  EXPECT_TRUE(entries.ok()) << entries.error().message();
  std::vector<Chunk> out;
  for (const auto& e : *entries) {
    const auto& key = std::get<BTreeV1ChunkKey>(e.key);
    // A version 1 key carries one offset more than the dataset has dimensions. The extra one must
    // be 0 and is dropped below, so a key of {6, 3, 0} becomes the element offsets {6, 3}.
    EXPECT_EQ(key.offsets.size(), o.rank + 1u);
    EXPECT_EQ(key.offsets.back(), 0u);
    out.push_back(Chunk{{key.offsets.begin(), key.offsets.end() - 1}, e.child, key.chunk_size, key.filter_mask});
  }
  return out;
}

TEST(BTreeChunkIndexes, VersionOneTreesMatchTheLibrary) {
  const auto want = btree_oracle();
  for (const char* name : {"plain", "deflated", "sparse"}) {
    Opened o = open_dataset("v1_chunks.h5", name);
    auto got = read_v1(o, nullptr);
    auto expected = want.at({"v1_chunks.h5", name});
    // Key order is the order of the chunks' offsets.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << name;
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), expected.size()) << name;
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offsets, expected[i].offsets) << name << " " << i;
      EXPECT_EQ(got[i].address, expected[i].address) << name << " " << i;
      EXPECT_EQ(got[i].size, expected[i].size) << name << " " << i;
      EXPECT_EQ(got[i].mask, expected[i].mask) << name << " " << i;
    }
  }
  // 15 x 6 chunks of 2 x 3: more than one leaf, so the walk goes through an internal level.
  Opened plain = open_dataset("v1_chunks.h5", "plain");
  // The first 8 bytes of a node hold the signature (4 bytes), the node type, the level at byte 5
  // and the entry count.
  auto root = plain.file->storage->read_at(plain.index_address, 8);
  ASSERT_TRUE(root.ok());
  EXPECT_GE(root->as_slice()[5], 1);
  // A window of chunk rows 3..4 and columns 1..2 admits exactly those four chunks.
  ChunkWindow w{{3, 1}, {4, 2}};
  auto some = read_v1(plain, &w);
  ASSERT_EQ(some.size(), 4u);
  // Chunk coordinates times the 2 x 3 chunk shape give element offsets: (3, 1) is {6, 3} and (4,
  // 2) is {8, 6}.
  EXPECT_EQ(some.front().offsets, (std::vector<uint64_t>{6, 3}));
  EXPECT_EQ(some.back().offsets, (std::vector<uint64_t>{8, 6}));
}

TEST(BTreeChunkIndexes, VersionTwoTreesMatchTheLibrary) {
  const auto want = btree_oracle();
  for (const char* name : {"plain", "deflated", "big_chunks"}) {
    Opened o = open_dataset("v2_chunks.h5", name);
    auto header = BTreeV2Header::read(*o.file->storage, o.index_address, o.file->offset_size(), o.file->length_size());
    ASSERT_TRUE(header.ok()) << name << ": " << header.error().message();
    // The rank is passed because a filtered record does not state how wide its chunk-size field
    // is; the width follows from the record length and the rank.
    auto records = collect_btree_v2_records(*o.file->storage, *header, o.file->offset_size(), o.file->length_size(),
                                            nullptr, o.rank);
    ASSERT_TRUE(records.ok()) << name << ": " << records.error().message();
    std::vector<Chunk> got;
    for (const auto& r : *records) {
      Chunk c;
      const std::vector<uint64_t>* scaled = nullptr;
      // The decoded alternative has to agree with the record type in the header. An unfiltered
      // record has no size or mask, so size stays empty and mask stays 0.
      if (const auto* plain = std::get_if<BTreeV2Chunk>(&r)) {
        EXPECT_EQ(header->record_type, kBTreeV2Chunk);
        c.address = plain->address;
        scaled = &plain->scaled_offsets;
      } else {
        const auto& f = std::get<BTreeV2FilteredChunk>(r);
        EXPECT_EQ(header->record_type, kBTreeV2FilteredChunk);
        c.address = f.address;
        c.size = f.chunk_size;
        c.mask = f.filter_mask;
        scaled = &f.scaled_offsets;
      }
      ASSERT_EQ(scaled->size(), o.rank);
      // Version 2 records count in whole chunks, so each offset is multiplied by the chunk's
      // extent: 3 along an extent of 2 becomes element 6.
      for (uint32_t i = 0; i < o.rank; ++i) c.offsets.push_back((*scaled)[i] * o.chunk_dims[i]);
      got.push_back(c);
    }
    auto expected = want.at({"v2_chunks.h5", name});
    ASSERT_EQ(got.size(), expected.size()) << name;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offsets, expected[i].offsets) << name << " " << i;
      EXPECT_EQ(got[i].address, expected[i].address) << name << " " << i;
      if (got[i].size) {
        EXPECT_EQ(got[i].size, expected[i].size) << name << " " << i;
      }
      EXPECT_EQ(got[i].mask, expected[i].mask) << name << " " << i;
    }
  }
}

}  // namespace
}  // namespace hdf5
