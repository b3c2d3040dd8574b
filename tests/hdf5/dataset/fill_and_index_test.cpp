// Fill patterns, padding of short data, the extensible array's super block table, and damaged indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "hdf5/chunk_index/extensible_array.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/fill.h"
#include "hdf5/dataset/open.h"
#include "../h5test.h"

namespace {

using Bytes8 = std::vector<uint8_t>;

// Only whole copies of the pattern are laid down and the rest stays zero: 8 bytes with a 3-byte
// pattern take two copies and two zeros, and 2 bytes take none. An empty fill value acts like a
// missing one. Padding keeps the data that is there, cuts what is too long and fills the gap from
// the fill value.
TEST(FillBuffer, PatternFromOffsetZeroAndZeroTail) {
  using hdf5::detail::fill_buffer;
  hdf5::detail::DatasetDescription d;
  EXPECT_EQ(fill_buffer(d, 5), Bytes8(5, 0));  // no fill value: zeros
  d.fill_value = Bytes8{1, 2, 3};
  EXPECT_EQ(fill_buffer(d, 8), (Bytes8{1, 2, 3, 1, 2, 3, 0, 0}));
  EXPECT_EQ(fill_buffer(d, 2), (Bytes8{0, 0}));
  EXPECT_EQ(fill_buffer(d, 12).size(), 12u);
  EXPECT_EQ(fill_buffer(d, 12)[9], 1);
  d.fill_value = Bytes8{};
  EXPECT_EQ(fill_buffer(d, 3), Bytes8(3, 0));

  d.fill_value = Bytes8{0xFF};
  EXPECT_EQ(hdf5::detail::pad_chunk_to_size(d, Bytes8{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4), (Bytes8{1, 2, 3, 4}));
  EXPECT_EQ(hdf5::detail::pad_chunk_to_size(d, Bytes8{1, 2}, 4), (Bytes8{1, 2, 0xFF, 0xFF}));
}

// Super block s holds 2^(s/2) data blocks of 16 * 2^((s+1)/2) elements, with the halves rounded
// down, which makes 16 * 2^s elements in all. For s = 13 that is 64 blocks of 2048.
TEST(ExtensibleArray, SuperBlockTable) {
  hdf5::detail::ExtensibleArrayHeader h;
  h.index_block_elements = 4;
  h.data_block_min_elements = 16;
  h.secondary_block_min_pointers = 4;
  h.max_index_set = 1ull << 40;
  const auto t = hdf5::detail::extensible_array_super_blocks(h);
  ASSERT_GE(t.size(), 14u);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 16}, {1, 32}, {2, 32}, {2, 64}, {4, 64}};
  for (size_t s = 0; s < want.size(); ++s) {
    EXPECT_EQ(t[s].data_blocks, want[s].first);
    EXPECT_EQ(t[s].block_elements, want[s].second);
  }
  EXPECT_EQ(t[13].data_blocks, 64u);
  EXPECT_EQ(t[13].block_elements, 2048u);
  // Starts at 4 because the index block itself holds the first four elements; the thirteen super
  // blocks then add 16 * 8191 = 131056.
  uint64_t before = 4;
  for (size_t s = 0; s < 13; ++s) before += t[s].data_blocks * t[s].block_elements;
  EXPECT_EQ(before, 131060u);  // element 131060 is the first of super block 13
  // The table stops once it covers the indexes in use: the index block and super block 0 hold 4 +
  // 16 = 20 elements, so a maximum of 21 needs a second super block.
  h.max_index_set = 21;
  EXPECT_EQ(hdf5::detail::extensible_array_super_blocks(h).size(), 2u);
}

// A copy of a library-written file with one byte of the named dataset's chunk index header changed.
std::string damaged_copy(const std::string& dataset, uint64_t byte, const std::string& name) {
  const std::string src = h5test::fixture("hdf5_dataset_fixtures.py", "latest.h5");
  auto f = hdf5::Hdf5File::open(src);
  EXPECT_TRUE(f.ok());
  auto d = hdf5::open_dataset(*f, dataset);
  EXPECT_TRUE(d.ok());
  // The layout's address is where the chunk index header begins in the file, so the byte number
  // counts from the header's signature.
  const uint64_t at = hdf5::detail::description(*d).layout.as<hdf5::DataLayout::Chunked>()->address + byte;
  auto bytes = h5test::read_bytes(src);
  // Flipping one bit with XOR changes the byte whatever it held; writing a fixed value might leave
  // it as it was.
  bytes[at] ^= 0x40;
  return h5test::write_bytes(name, bytes);
}

// Byte 0 breaks the signature, which is reported ahead of the checksum; bytes 8 and 20 lie past it
// and are caught by the checksum. Opening the file and the dataset still succeeds, as the damage
// only surfaces when a read needs the index.
TEST(ChunkIndexes, DamagedHeadersAreRefused) {
  struct Case {
    std::string dataset;
    uint64_t byte;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"fixed", 0, "invalid fixed array signature: header signature mismatch"},
      {"fixed", 8, "checksum mismatch: expected 0x"},
      {"earray_first", 0, "invalid extensible array signature: header signature mismatch"},
      {"earray_first", 20, "checksum mismatch: expected 0x"},
      {"btree2", 0, "invalid B-tree v2 signature: header"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    const std::string path = damaged_copy(c.dataset, c.byte, "damaged" + std::to_string(n++) + ".h5");
    auto f = hdf5::Hdf5File::open(path);
    ASSERT_TRUE(f.ok());
    auto d = hdf5::open_dataset(*f, c.dataset);
    ASSERT_TRUE(d.ok());
    common::Selection all(d->dataspace().dims.size(), common::AxisSelection::All());
    for (auto r : {d->read_slice<uint8_t>(all), d->read_slice_parallel<uint8_t>(all, hdf5::WorkerPool::shared())}) {
      ASSERT_FALSE(r.ok());
      // rfind from position 0 is a prefix test, needed because a checksum message goes on with
      // values that are not fixed here.
      EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    }
    auto raw = d->read_raw();
    ASSERT_FALSE(raw.ok());
    // The raw read puts the dataset's name in front of the same message.
    EXPECT_EQ(raw.error().message().rfind(c.dataset + ": " + c.message_start, 0), 0u) << raw.error().message();
  }
}

}  // namespace
