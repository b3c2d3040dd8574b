/*
 * Checks how opening a file finds, decodes or refuses its superblock, and what the opened file
 * object holds afterwards. Fixtures written by the library are compared field by field with what
 * the h5debug tool prints, so that tool has to be runnable. Damaged or unusual superblocks are
 * built in memory by sb0 and sb2, placed behind a prefix by at where the search matters, written
 * out and opened through the same Hdf5File::open, with error texts or kinds as the expected
 * result. The last test covers the cache settings and filter registry handed over at opening.
 */
#include "hdf5/format/superblock.h"

#include <gtest/gtest.h>

#include "hdf5/messages/filter_pipeline.h"

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h5test.h"
#include "hdf5/file/file_caches.h"

namespace {

using hdf5::Hdf5Error;
using hdf5::Hdf5File;
using hdf5::OpenOptions;
using h5test::Bytes;
using K = Hdf5Error::Kind;

const char* kSuperblockScript = "hdf5_superblock_fixtures.py";

// "label: value" lines of `h5debug FILE 0` (the first occurrence of each label).
std::map<std::string, std::string> h5debug_superblock(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(h5test::run("h5debug " + path + " 0"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Keeps the first word only, so "1024 (rel)" becomes "1024". Without a space, find returns
    // npos and the whole value stays.
    value = value.substr(0, value.find(' '));
    out.emplace(key, value);
  }
  return out;
}

// Parses the value as decimal. An absent label is reported as a non-fatal failure and yields 0,
// because the ASSERT macros of gtest cannot be used in a function that returns a value.
uint64_t num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  EXPECT_NE(it, m.end()) << key;
  return it == m.end() ? 0 : std::stoull(it->second);
}

TEST(Superblock, MatchesWhatH5debugReportsForLibraryFiles) {
  struct Case {
    std::string file;
    uint8_t version;
    // Byte position of the superblock in the file; non-zero when a user block precedes it.
    uint64_t base;
  };
  const std::vector<Case> cases = {
      {"sb0.h5", 0, 0},          {"sb1.h5", 1, 0},          {"sb2.h5", 2, 0},
      {"sb3.h5", 3, 0},          {"sb0_o4l4.h5", 0, 0},     {"sb1_o4l4.h5", 1, 0},
      {"sb3_o4l4.h5", 3, 0},     {"ub512_sb0.h5", 0, 512},  {"ub1024_sb3.h5", 3, 1024},
      {"jam2048_sb2.h5", 2, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = h5test::fixture(kSuperblockScript, c.file);
    auto dbg = h5debug_superblock(path);
    auto f = Hdf5File::open(path);
    ASSERT_TRUE(f.ok()) << f.error().message();
    const auto& sb = (*f)->superblock;
    EXPECT_EQ(sb.version, c.version);
    EXPECT_EQ(sb.version, num(dbg, "Superblock version number"));
    EXPECT_EQ(num(dbg, "Address of super block"), c.base);
    EXPECT_EQ(sb.offset_size, num(dbg, "Size of file offsets (haddr_t type)"));
    EXPECT_EQ(sb.length_size, num(dbg, "Size of file lengths (hsize_t type)"));
    EXPECT_EQ(sb.root_address(), num(dbg, "Object header address"));
    // The cast reaches base(), which the Storage interface is not used for here. The base must
    // equal the superblock's position, since addresses in the file count from there.
    const auto* fs = dynamic_cast<const hdf5::FileStorage*>((*f)->storage.get());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->base(), c.base);
    // Versions 0 and 1 describe the root group by a symbol table entry, later ones by an object
    // header address; exactly one of the two optionals may be set.
    if (c.version <= 1) {
      ASSERT_TRUE(sb.root_symbol_table_entry.has_value());
      EXPECT_FALSE(sb.root_object_header_address.has_value());
      EXPECT_EQ(sb.group_leaf_node_k, num(dbg, "Symbol table leaf node 1/2 rank"));
      EXPECT_EQ(sb.group_internal_node_k, num(dbg, "Symbol table internal node 1/2 rank"));
      // Version 0 has no field for this rank, so the parsed value stays 0 and h5debug is consulted
      // for version 1 only.
      EXPECT_EQ(sb.indexed_storage_k, c.version == 1 ? num(dbg, "Indexed storage internal node 1/2 rank") : 0u);
      const auto& e = *sb.root_symbol_table_entry;
      // Cache type 1 means the entry's scratch pad carries the B-tree and local heap addresses,
      // which makes the next two comparisons meaningful.
      EXPECT_EQ(e.cache_type, 1u);
      EXPECT_EQ(e.btree_address, num(dbg, "B-tree address"));
      EXPECT_EQ(e.local_heap_address, num(dbg, "Heap address"));
      EXPECT_EQ(sb.driver_info_address, hdf5::undefined_address(sb.offset_size));
    } else {
      EXPECT_FALSE(sb.root_symbol_table_entry.has_value());
      EXPECT_FALSE(sb.extension_address.has_value());
      // Fields that versions 2 and 3 lack hold fixed values: all 64 bits set for addresses,
      // whatever the file's offset size (sb3_o4l4.h5 included), and 0 for the ranks.
      EXPECT_EQ(sb.free_space_address, ~uint64_t{0});
      EXPECT_EQ(sb.driver_info_address, ~uint64_t{0});
      EXPECT_EQ(sb.group_leaf_node_k, 0);
      EXPECT_EQ(sb.indexed_storage_k, 0);
    }
    // The root group's header is found where the superblock says, relative to the superblock.
    auto probe = (*f)->storage->read_at(sb.root_address(), 4);
    ASSERT_TRUE(probe.ok());
    if (c.version >= 2) {
      EXPECT_EQ(std::string(probe->data(), probe->data() + 4), "OHDR");
    } else {
      EXPECT_EQ(probe->data()[0], 1);  // object header version 1
    }
  }
}

// A version 0 superblock with 8-byte offsets: 96 bytes.
Bytes sb0(uint8_t offset_size = 8, uint8_t length_size = 8) {
  // The size bytes can be set to values a reader has to judge, while the rest of the image stays
  // well formed.
  Bytes b;
  b.u64(hdf5::kHdf5Signature).u8(0).u8(0).u8(0).u8(0).u8(0).u8(offset_size).u8(length_size).u8(0);
  b.u16(4).u16(16).u32(0);
  // An offset size of 3 is only declared in its byte; the fields are still written 8 bytes wide,
  // so the image keeps its full length and the refusal cannot come from truncation.
  const unsigned o = offset_size == 3 ? 8 : offset_size;
  b.le(0, o).le(~0ull, o).le(4096, o).le(~0ull, o);
  // The root entry: two offsets, cache type 1, a reserved word and a 16-byte scratch pad. Two
  // 8-byte addresses fill the pad, so zeros(0) follows; 4-byte ones would leave 8 bytes to pad.
  b.le(0, o).le(96, o).u32(1).u32(0).le(136, o).le(680, o).zeros(16 - 2 * o);
  return b;
}

// A version 2 superblock with `o`-byte offsets and a correct checksum.
Bytes sb2(unsigned o, uint64_t extension) {
  Bytes b;
  b.u64(hdf5::kHdf5Signature).u8(2).u8(static_cast<uint8_t>(o)).u8(8).u8(0);
  // These four offsets start at byte 12. With o = 8 they end at 44, where the checksum goes, for
  // 48 bytes in all; with o = 4 they end at 28, for 32 bytes.
  b.le(0, o).le(extension, o).le(4096, o).le(48, o);
  return b.checksum();
}

// Puts body behind offset filler bytes and zero-pads up to total. A body that already reaches past
// total is not cut.
std::vector<uint8_t> at(size_t offset, const std::vector<uint8_t>& body, size_t total) {
  std::vector<uint8_t> v(offset, 'u');
  v.insert(v.end(), body.begin(), body.end());
  if (v.size() < total) v.resize(total, 0);
  return v;
}

// The signature is looked for at 0, 512, 1024, 2048 and so on, doubling, which is why a complete
// superblock at 768 goes unfound. Offsets in the truncation errors count from the superblock: the
// 520-byte file fails at 8, not at 520.
TEST(Superblock, SignatureSearchAndTruncation) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool opens;
    std::string message;
  };
  const auto s0 = sb0().bytes();
  const std::vector<Case> cases = {
      {"seven", std::vector<uint8_t>(s0.begin(), s0.begin() + 7), false, "invalid HDF5 magic bytes"},
      {"empty", {}, false, "invalid HDF5 magic bytes"},
      {"at0", at(0, s0, 200), true, ""},
      {"at512", at(512, s0, 700), true, ""},
      {"at2048", at(2048, s0, 2200), true, ""},
      {"at768", at(768, s0, 1200), false, "invalid HDF5 magic bytes"},
      // 512 + 8 > 519: never probed.
      {"519", at(512, std::vector<uint8_t>(s0.begin(), s0.begin() + 7), 519), false, "invalid HDF5 magic bytes"},
      // 520 bytes: probed and found, but the superblock does not fit.
      {"520", at(512, std::vector<uint8_t>(s0.begin(), s0.begin() + 8), 520), false,
       "unexpected end of data at offset 8 (need 1 bytes, have 0)"},
      // 88 bytes of superblock: the root entry's scratch pad is cut.
      {"600", at(512, std::vector<uint8_t>(s0.begin(), s0.begin() + 88), 600), false,
       "unexpected end of data at offset 80 (need 16 bytes, have 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Hdf5File::open(h5test::write_bytes("sig_" + c.name, c.bytes));
    // The error is only asked for when opening failed; the message is streamed just if the
    // assertion does not hold.
    ASSERT_EQ(f.ok(), c.opens) << (f.ok() ? "" : f.error().message());
    if (!c.opens) {
      EXPECT_EQ(f.error().message(), c.message);
    }
  }
  auto missing = Hdf5File::open(h5test::scratch("no-such-file.h5"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), K::Io);
}

TEST(Superblock, FieldRefusalsAndAcceptances) {
  auto v4 = sb0();
  // Byte 8, right after the signature, is the version in every superblock layout built here.
  v4.set_u8(8, 4);
  auto o3 = sb0(3);
  // A length size of 16 is accepted and kept as it is, unlike an offset size of 3.
  auto l16 = sb0(8, 16);
  auto p = h5test::write_bytes;
  auto r4 = Hdf5File::open(p("sb_v4", v4));
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().message(), "unsupported superblock version 4");
  auto r3 = Hdf5File::open(p("sb_o3", o3));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().kind(), K::UnsupportedOffsetSize);
  EXPECT_EQ(r3.error().value(0), 3u);
  auto r16 = Hdf5File::open(p("sb_l16", l16));
  ASSERT_TRUE(r16.ok());
  EXPECT_EQ((*r16)->superblock.length_size, 16);

  // Version 2: a changed base address byte breaks the checksum.
  auto good = sb2(8, ~0ull);
  auto bad = good;
  // Byte 12 is the lowest byte of the base address, inside the 44 bytes that the checksum covers;
  // the stored checksum at 44 is left alone.
  bad.set_u8(12, 1);
  const uint32_t stored = static_cast<uint32_t>(h5test::load_le(bad.bytes(), 44, 4));
  const uint32_t computed = hdf5::lookup3_hash(bad.bytes().data(), 44);
  auto rb = Hdf5File::open(p("sb2_bad", bad));
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().kind(), K::ChecksumMismatch);
  // The stored value is the "expected" one and the computed value the "got" one; swapping them
  // would fail here.
  EXPECT_EQ(rb.error().message(), fmt::format("checksum mismatch: expected {:#010x}, got {:#010x}", stored, computed));
  // Both values are padded to eight hex digits, so the length stays constant even when a checksum
  // has leading zeros.
  EXPECT_EQ(rb.error().message().size(), std::string("checksum mismatch: expected 0x12345678, got 0x12345678").size());

  auto rg = Hdf5File::open(p("sb2_good", good));
  ASSERT_TRUE(rg.ok());
  EXPECT_FALSE((*rg)->superblock.extension_address.has_value());
  EXPECT_EQ((*rg)->superblock.root_object_header_address, 48u);

  // 4-byte offsets: 0xFFFFFFFF is the undefined extension address; any other value is kept.
  auto r4u = Hdf5File::open(p("sb2_o4_undef", sb2(4, 0xFFFFFFFF)));
  ASSERT_TRUE(r4u.ok());
  EXPECT_FALSE((*r4u)->superblock.extension_address.has_value());
  auto r4e = Hdf5File::open(p("sb2_o4_ext", sb2(4, 0x400)));
  ASSERT_TRUE(r4e.ok());
  EXPECT_EQ((*r4e)->superblock.extension_address, 0x400u);
  EXPECT_EQ((*r4e)->superblock.consistency_flags, 0u);
}

// A superblock extension (the shared-message table lives there): its address is kept, the extension not read.
TEST(Superblock, ExtensionAddressOfALibraryFile) {
  const std::string path = h5test::fixture("hdf5_header_fixtures.py", "sohm.h5");
  auto dbg = h5debug_superblock(path);
  auto f = Hdf5File::open(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE((*f)->superblock.extension_address.has_value());
  EXPECT_EQ(*(*f)->superblock.extension_address, num(dbg, "Superblock extension address"));
  EXPECT_GE((*f)->superblock.version, 2);
}

// Opening fills neither the header cache nor the dataset cache, and takes the chunk cache limits
// from the options.
TEST(Hdf5File, OpenCreatesTheSharedParts) {
  const std::string path = h5test::fixture(kSuperblockScript, "sb3.h5");
  OpenOptions zero;
  // Zero slots selects the default of 521, while the byte limit beside it is still taken as given.
  zero.chunk_cache_slots = 0;
  zero.chunk_cache_bytes = 1000;
  auto f = Hdf5File::open(path, std::move(zero));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->chunk_cache_stats().slots, 521u);
  EXPECT_EQ((*f)->chunk_cache_stats().bytes_max, 1000u);
  EXPECT_EQ(hdf5::detail::file_caches(**f).header_cache.size(), 0u);
  EXPECT_EQ(hdf5::detail::file_caches(**f).dataset_cache.size(), 0u);

  OpenOptions own;
  own.chunk_cache_slots = 7;
  hdf5::FilterRegistry reg;
  reg.add(999, [](std::span<const uint32_t>, std::span<const uint8_t> in, size_t, uint64_t) -> hdf5::FilterOutput {
    // Reverses its input, so the result {3, 2, 1} below proves that this very function ran.
    return common::ByteBuffer(in.rbegin(), in.rend());
  });
  own.filters = std::move(reg);
  auto g = Hdf5File::open(path, std::move(own));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->chunk_cache_stats().slots, 7u);
  // A registry given in the options replaces the built-in one instead of adding to it, hence a
  // size of 1.
  EXPECT_EQ((*g)->filters->size(), 1u);
  EXPECT_TRUE((*g)->filters->contains(999));
  const std::vector<uint8_t> in = {1, 2, 3};
  auto out = (*g)->filters->apply(hdf5::FilterDescriptor{999, {}, 0, {}}, in, 1, 3);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (common::ByteBuffer{3, 2, 1}));
  // An id that is not registered gives an error naming it, and the data is not passed through
  // unchanged.
  auto none = (*g)->filters->apply(hdf5::FilterDescriptor{4, {}, 0, {}}, in, 1, 3);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unsupported filter: filter id 4");
}

}  // namespace
