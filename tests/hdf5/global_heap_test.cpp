/*
 * Builds global heap collections byte by byte in memory and checks how they are parsed and how
 * variable-length elements are resolved through them. write_collection lays out the bytes, a
 * MemoryStorage takes them, and read_global_heap_object or read_vlen_element reads them back.
 * Refusals are compared by exact message where the reader returns an error; the element reader
 * reports failure only as an absent value.
 */
#include "hdf5/format/global_heap.h"

#include <gtest/gtest.h>

#include "structure_support.h"

namespace hdf5 {
namespace {

using h5test::Layout;
using h5test::MemoryStorage;

struct Obj {
  uint16_t index;
  std::string data;
};

// A collection at `at` holding the objects (each padded to 8 bytes), a free-space object, and `size` bytes
// in all (0: just enough).
size_t write_collection(Layout& b, size_t at, const std::vector<Obj>& objs, uint64_t size = 0, bool pad = true) {
  // The 16-byte header is skipped now and written last, because its size field depends on where
  // the objects end.
  b.at(at + 16);
  for (const auto& o : objs) {
    b.u16(o.index).u16(1).u32(0).u64(o.data.size()).str(o.data);
    // Padding brings the data to a multiple of 8: 5 bytes get (8 - 5) % 8 = 3, while 8 bytes get
    // (8 - 0) % 8 = 0, which the outer modulo ensures.
    if (pad) b.fill((8 - o.data.size() % 8) % 8);
  }
  const size_t end = b.pos();
  const uint64_t total = size ? size : end - at;
  // Writing the header moves the cursor back to the start, so a caller that appends more must
  // first go to the returned end.
  b.at(at).str("GCOL").u8(1).fill(3).u64(total);
  return end;
}

TEST(GlobalHeap, ObjectsInFileOrderWithPaddingSkipped) {
  Layout b;
  const size_t end = write_collection(b, 0, {{1, "hello"}, {2, "12345678"}, {1, "dup"}});
  b.at(end).u16(0).u16(0).u32(0).u64(4096);  // the free-space object ends the list
  MemoryStorage s(b.vec());
  auto c = read_global_heap_object(s, 0, 8);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->objects.size(), 3u);
  EXPECT_EQ(std::string(c->objects[0].data.begin(), c->objects[0].data.end()), "hello");
  EXPECT_EQ(std::string(c->objects[1].data.begin(), c->objects[1].data.end()), "12345678");
  EXPECT_EQ(c->objects[1].index, 2);
  EXPECT_EQ(c->objects[1].reference_count, 1);
  EXPECT_EQ(std::string(c->find(1)->data.begin(), c->find(1)->data.end()), "hello");  // the first match wins
  EXPECT_EQ(c->find(3), nullptr);
}

TEST(GlobalHeap, EdgesOfTheObjectList) {
  {
    Layout b;
    b.at(0).str("GCOL").u8(1).fill(3).u64(64).u16(0).u16(0).u32(0).u64(40);
    // Writing byte 63 stretches the buffer to the 64 bytes the header declares.
    b.at(63).u8(0);
    MemoryStorage s(b.vec());
    auto c = read_global_heap_object(s, 0, 8);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->objects.empty());
  }
  {
    // The collection ends right after an object of 5 bytes: its padding is not there, parsing just stops.
    Layout b;
    // 16 header bytes, 16 object header bytes and 5 data bytes: both the declared size and the
    // buffer stop at 37.
    write_collection(b, 0, {{1, "abcde"}}, 16 + 16 + 5, false);
    MemoryStorage s(b.vec());
    auto c = read_global_heap_object(s, 0, 8);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->objects.size(), 1u);
    EXPECT_EQ(c->objects[0].data.size(), 5u);
  }
  {
    // An object running past the collection's end.
    Layout b;
    // The buffer holds all 20 data bytes; only the declared size of 40 cuts them, leaving 40 - 32
    // = 8. The limit tested is thus the collection's, not the storage's.
    write_collection(b, 0, {{1, std::string(20, 'x')}}, 16 + 16 + 8);
    MemoryStorage s(b.vec());
    auto c = read_global_heap_object(s, 0, 8);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "unexpected end of data at offset 32 (need 20 bytes, have 8)");
  }
  struct Case {
    size_t at;
    uint8_t value;
    std::string message;
  };
  const Case cases[] = {{0, 'g', "invalid global heap signature"}, {4, 2, "unsupported global heap version 2"}};
  for (const auto& c : cases) {
    Layout b;
    write_collection(b, 0, {{1, "abc"}});
    b.vec()[c.at] = c.value;
    MemoryStorage s(b.vec());
    auto r = read_global_heap_object(s, 0, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Packs a reference as length, collection address in O bytes, then object index: 4 + 8 + 4 = 16
// bytes by default.
std::vector<uint8_t> element(uint32_t length, uint64_t address, uint32_t index, unsigned O = 8) {
  Layout e;
  e.u32(length).u(address, O).u32(index);
  return e.vec();
}

TEST(GlobalHeap, VariableLengthElements) {
  Layout b;
  // Starting at 64 leaves address 0 without a collection for the case below. The explicit length 6
  // keeps the trailing NUL in the object's data.
  write_collection(b, 64, {{1, "width"}, {7, std::string("Times\0", 6)}});
  MemoryStorage s(b.vec());
  struct Case {
    const char* what;
    std::vector<uint8_t> elem;
    // An empty string means the reference reads as an empty value; nullopt means it cannot be read
    // at all.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"whole object", element(5, 64, 1), "width"},
      {"length cuts the object", element(3, 64, 1), "wid"},
      {"length beyond the object", element(99, 64, 7), std::string("Times\0", 6)},
      {"high bits of the index are ignored", element(5, 64, 0x10001), "width"},
      {"undefined address", element(5, ~0ull, 1), ""},
      {"index 0 with a valid address", element(5, 64, 0), ""},
      {"no such object", element(5, 64, 3), std::nullopt},
      {"not a collection", element(5, 0, 1), std::nullopt},
      {"shorter than the reference", std::vector<uint8_t>(15, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_vlen_element(c.elem, s, 8, 8);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.want) << c.what;
    }
  }
  // With 4-byte offsets the reference is 12 bytes and a 4-byte undefined address reads as 0xFFFFFFFF.
  EXPECT_EQ(read_vlen_element(element(5, 0xFFFFFFFF, 1, 4), s, 4, 8), std::vector<uint8_t>{});
  // Only the address width shrinks to 4; the length size stays 8 because the collection was
  // written with 8-byte sizes.
  EXPECT_EQ(read_vlen_element(element(5, 64, 1, 4), s, 4, 8), (std::vector<uint8_t>{'w', 'i', 'd', 't', 'h'}));
}

}  // namespace
}  // namespace hdf5
