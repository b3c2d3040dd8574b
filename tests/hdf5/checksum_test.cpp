#include "hdf5/base/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h5test.h"

namespace {

using hdf5::lookup3_hash;

// The checksums the HDF5 library stored in files it wrote are the oracle: superblocks of versions 2
// and 3 store the checksum of their first 12 + 4 * (size of offsets) bytes right after them.
TEST(Lookup3, MatchesTheSuperblockChecksumsTheLibraryWrote) {
  struct Case {
    std::string file;
    size_t at;
  };
  for (const Case& c : std::vector<Case>{{"sb2.h5", 0}, {"sb3.h5", 0}, {"sb3_o4l4.h5", 0},
                                         {"ub1024_sb3.h5", 1024}, {"jam2048_sb2.h5", 2048}}) {
    const auto b = h5test::read_bytes(h5test::fixture("hdf5_superblock_fixtures.py", c.file));
    ASSERT_GT(b.size(), c.at + 64) << c.file;
    const unsigned o = b[c.at + 9];
    const size_t covered = 12 + 4 * o;
    const uint32_t stored = static_cast<uint32_t>(h5test::load_le(b, c.at + covered, 4));
    EXPECT_EQ(lookup3_hash(b.data() + c.at, covered), stored) << c.file;
  }
}

// A version 2 object header stores the checksum of its prefix and chunk 0 right after chunk 0: the
// lengths of these cover both a block-mixed body and every tail length the headers happen to have.
TEST(Lookup3, MatchesObjectHeaderChecksums) {
  for (const std::string file : {"sb2.h5", "sb3.h5"}) {
    const auto b = h5test::read_bytes(h5test::fixture("hdf5_superblock_fixtures.py", file));
    const size_t root = h5test::load_le(b, 12 + 3 * 8, 8);
    ASSERT_EQ(std::string(b.begin() + root, b.begin() + root + 4), "OHDR");
    const uint8_t flags = b[root + 5];
    size_t p = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const unsigned w = 1u << (flags & 3);
    const size_t size0 = h5test::load_le(b, root + p, w);
    p += w;
    const uint32_t stored = static_cast<uint32_t>(h5test::load_le(b, root + p + size0, 4));
    EXPECT_EQ(lookup3_hash(b.data() + root, p + size0), stored) << file;
  }
}

TEST(Lookup3, BlockAndTailBoundaries) {
  // Empty input returns the initial state word without the final mix.
  EXPECT_EQ(lookup3_hash(nullptr, 0), 0xdeadbeefu);
  // The published test vector of the algorithm's author.
  const std::string four = "Four score and seven years ago";
  EXPECT_EQ(lookup3_hash(reinterpret_cast<const uint8_t*>(four.data()), four.size()), 0x17770551u);
  // Missing tail bytes count as zero only inside the tail: 12 zero bytes differ from 13 or 11.
  std::vector<uint8_t> z(26, 0);
  std::vector<uint32_t> seen;
  for (size_t n : {11, 12, 13, 24, 25}) seen.push_back(lookup3_hash(z.data(), n));
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);
  // Alignment does not matter.
  std::vector<uint8_t> buf(64);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<uint8_t> shifted(buf.begin() + 1, buf.begin() + 41);
  EXPECT_EQ(lookup3_hash(buf.data() + 1, 40), lookup3_hash(shifted.data(), 40));
}

}  // namespace
