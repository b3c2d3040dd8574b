/*
 * Pins down the byte-reading layer: positioned reads of a whole file through FileStorage, and
 * sequential decoding of bytes in memory through ByteCursor. The storage tests write a known
 * pattern to a file, open it and compare what comes back with the same pattern built in memory.
 * The cursor tests walk small literal buffers and check both the value and the position after a
 * read. Failures come back as error values, and their full message text is compared, so rewording
 * an error breaks these tests.
 */
#include "hdf5/base/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "h5test.h"

namespace {

using hdf5::ByteCursor;
using hdf5::FileStorage;
using hdf5::Hdf5Error;
using K = Hdf5Error::Kind;

// Byte i holds (i * 7 + 1) mod 256, so index 37 holds 260 mod 256 = 4. As 7 is odd, the pattern
// repeats only after 256 bytes, and a read shifted by less than that shows up as a mismatch.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// Returns a value, so the check is an EXPECT: gtest's ASSERT macros compile only in functions
// returning void.
std::shared_ptr<FileStorage> open_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  auto s = FileStorage::open(h5test::write_bytes(name, bytes));
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

TEST(FileStorage, ReadsExactRangesAndRefusesOthers) {
  auto five = open_bytes("five", counting(5));
  auto hundred = open_bytes("hundred", counting(100));
  EXPECT_EQ(five->len(), 5u);
  EXPECT_FALSE(five->is_empty());

  // The storage pointer is borrowed; the shared pointers above outlive the table.
  struct Case {
    FileStorage* s;
    uint64_t off, len;
    K kind;
    std::string message;
  };
  // An offset past the end fails even for 0 bytes. In the last row offset + length wraps round to
  // 0x10, which a plain comparison with the file length would admit, so overflow has an error kind
  // of its own.
  const std::vector<Case> fails = {
      {five.get(), 10, 0, K::UnexpectedEof, "unexpected end of data at offset 10 (need 0 bytes, have 0; the file is 5 bytes long)"},
      {five.get(), 3, 3, K::UnexpectedEof, "unexpected end of data at offset 3 (need 3 bytes, have 2; the file is 5 bytes long)"},
      {hundred.get(), 90, 20, K::UnexpectedEof, "unexpected end of data at offset 90 (need 20 bytes, have 10; the file is 100 bytes long)"},
      {hundred.get(), 0xFFFFFFFFFFFFFFF0ull, 32, K::OffsetOutOfBounds, "offset 0xfffffffffffffff0 is out of bounds"},
  };
  for (const auto& c : fails) {
    auto r = c.s->read_at(c.off, c.len);
    ASSERT_FALSE(r.ok()) << c.off;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Offset 5 in a 5-byte file is the end itself, not past it, so an empty read there succeeds.
  auto empty = five->read_at(5, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);

  auto v = hundred->read_at(37, 50);
  ASSERT_TRUE(v.ok());
  const auto want = counting(100);
  ASSERT_EQ(v->size(), 50u);
  EXPECT_TRUE(std::equal(v->as_slice().begin(), v->as_slice().end(), want.begin() + 37));
}

TEST(FileStorage, OpenFailureIsAnIoError) {
  auto r = FileStorage::open(h5test::scratch("does-not-exist"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), K::Io);
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST(FileStorage, AFileThatShrinksGivesAnErrorValue) {
  const std::string path = h5test::write_bytes("shrinks", counting(4096));
  auto s = FileStorage::open(path);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // The length taken at open still admits the range; the read itself comes up short.
  auto r = (*s)->read_at(50, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "I/O error: the file shrank while it was read: 50 of 1000 bytes at offset 50, but it had 4096 bytes "
            "when opened");
  // The failed read leaves the storage usable: a range within the 100 bytes that remain still
  // reads.
  auto before = (*s)->read_at(0, 100);
  EXPECT_TRUE(before.ok());
}

TEST(FileStorage, BaseAddressShiftsEveryRead) {
  auto s = open_bytes("based", counting(100));
  // The base moves where reads land but not the reported length, which stays that of the whole
  // file. Address 2 becomes file position 42.
  auto based = s->with_base(40);
  EXPECT_EQ(based->len(), 100u);
  auto v = based->read_at(2, 3);
  ASSERT_TRUE(v.ok());
  const auto want = counting(100);
  EXPECT_EQ(std::vector<uint8_t>(v->as_slice().begin(), v->as_slice().end()),
            std::vector<uint8_t>(want.begin() + 42, want.begin() + 45));
  // Error offsets name the address as given; the bytes available count from the shifted position.
  auto r = based->read_at(50, 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected end of data at offset 50 (need 20 bytes, have 10; the file is 100 bytes long)");
  // Adding the base of 40 to this address wraps round to 8, a valid position, so the sum itself
  // must be checked. The error carries the address before the shift.
  auto o = based->read_at(0xFFFFFFFFFFFFFFE0ull, 1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind(), K::OffsetOutOfBounds);
  EXPECT_EQ(o.error().value(0), 0xFFFFFFFFFFFFFFE0ull);
}

// Offsets stay below 60000, so the furthest read ends before 61000, inside the 65536 bytes, and a
// failed read is a real failure. Each thread counts into its own slot of the vector, which needs
// no lock and is read only after the joins.
TEST(FileStorage, ConcurrentReadsSeeTheirOwnRanges) {
  auto s = open_bytes("concurrent", counting(1 << 16));
  const auto want = counting(1 << 16);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t off = (i * 331 + t * 977) % 60000;
        auto v = s->read_at(off, 1000);
        if (!v.ok() || !std::equal(v->as_slice().begin(), v->as_slice().end(), want.begin() + off)) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// Integers are little-endian and unaligned: after one byte, 02 03 reads as 0x0302, then 04 to 07
// as 0x07060504. That leaves the cursor at 7 with 2 of 9 bytes to go.
TEST(ByteCursor, FixedWidthReadsAndBounds) {
  const std::vector<uint8_t> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteCursor c(b);
  EXPECT_EQ(*c.read_u8(), 0x01);
  EXPECT_EQ(*c.read_u16(), 0x0302);
  EXPECT_EQ(*c.read_u32(), 0x07060504u);
  EXPECT_EQ(c.pos(), 7u);
  auto r = c.read_u32();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected end of data at offset 7 (need 4 bytes, have 2)");

  const std::vector<uint8_t> three = {1, 2, 3};
  ByteCursor d(three);
  d.set_pos(2);
  auto u = d.read_u16();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "unexpected end of data at offset 2 (need 2 bytes, have 1)");
  // Setting a position past the end is accepted; the next read reports it, with 0 bytes available
  // rather than a wrapped 3 - 5.
  d.set_pos(5);
  auto past = d.read_u8();
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "unexpected end of data at offset 5 (need 1 bytes, have 0)");
  auto huge = ByteCursor(three).skip(UINT64_MAX);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), K::UnexpectedEof);
}

TEST(ByteCursor, OffsetsLengthsAndVariableIntegers) {
  const std::vector<uint8_t> ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    uint8_t size;
    uint64_t value;
  };
  // All ones come back zero-extended, 0xFFFF for width 2, not widened to a 64-bit all-ones value.
  // A caller looking for an all-ones marker must compare at the file's width.
  for (const Case& c : std::vector<Case>{{2, 0xFFFF}, {4, 0xFFFFFFFF}, {8, 0xFFFFFFFFFFFFFFFFull}}) {
    ByteCursor a(ones), b(ones);
    EXPECT_EQ(*a.read_offset(c.size), c.value);
    EXPECT_EQ(*b.read_length(c.size), c.value);
    EXPECT_EQ(a.pos(), c.size);
  }
  // Widths 1, 3 and 5 would fit in the 8 bytes, so the width itself is refused, and the cursor
  // does not move.
  for (uint8_t bad : {0, 1, 3, 5, 16}) {
    ByteCursor a(ones), b(ones);
    auto o = a.read_offset(bad);
    auto l = b.read_length(bad);
    ASSERT_FALSE(o.ok());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(o.error().message(), "unsupported size of offsets: " + std::to_string(bad));
    EXPECT_EQ(l.error().message(), "unsupported size of lengths: " + std::to_string(bad));
    EXPECT_EQ(a.pos(), 0u);
  }
  // Width before bounds: a 2-byte cursor still refuses size 3 as a size.
  ByteCursor shortc(ones.data(), 2);
  EXPECT_EQ(shortc.read_offset(3).error().kind(), K::UnsupportedOffsetSize);

  const std::vector<uint8_t> v = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  for (uint32_t w = 1; w <= 8; ++w) {
    ByteCursor c(v);
    uint64_t want = 0;
    // Folds from the highest byte down: for w = 3 the value grows 0x03, 0x0302, 0x030201.
    for (uint32_t i = w; i-- > 0;) want = (want << 8) | v[i];
    EXPECT_EQ(*c.read_uint(w), want) << w;
    EXPECT_EQ(c.pos(), w);
  }
  ByteCursor c3(v);
  EXPECT_EQ(*c3.read_uint(3), 0x030201u);
  // Just outside the range 1 to 8. Width 9 also exceeds the buffer, yet the error names the width.
  for (uint32_t w : {0u, 9u}) {
    ByteCursor c(v);
    auto r = c.read_uint(w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid data: unsupported variable integer size: " + std::to_string(w));
    EXPECT_EQ(r.error().cause(), hdf5::Hdf5Error::Cause::IntegerWidth);
  }
  ByteCursor e(v.data(), 2);
  EXPECT_EQ(e.read_uint(3).error().message(), "unexpected end of data at offset 0 (need 3 bytes, have 2)");
}

TEST(ByteCursor, TextsAndBorrowedBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Only trailing NULs are dropped; one between characters stays, so the third text has 3 bytes
  // and needs an explicit length. The cursor moves by the full field of 6 whatever the text's
  // length.
  const std::vector<Case> fixed = {
      {{'a', 'b', 0, 0, 0, 0}, "ab"},
      {{0, 0, 0, 0, 0, 0}, ""},
      {{'a', 0, 'b', 0, 0, 0}, std::string("a\0b", 3)},
      {{'x', 'y', 'z', 'w', 'v', 'u'}, "xyzwvu"},
  };
  for (const auto& c : fixed) {
    ByteCursor cur(c.bytes);
    EXPECT_EQ(*cur.read_fixed_string(6), c.text);
    EXPECT_EQ(cur.pos(), 6u);
  }
  // 0xC3 opens a two-byte sequence but 0x28 cannot continue it, hence invalid. Below, 0xE2 0x82 is
  // a good start of a three-byte sequence that the field cuts off, hence incomplete.
  const std::vector<uint8_t> bad = {'o', 'k', 0xC3, 0x28, 0};
  EXPECT_EQ(ByteCursor(bad).read_fixed_string(5).error().message(),
            "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 2");
  const std::vector<uint8_t> cut = {'o', 'k', 0xE2, 0x82};
  EXPECT_EQ(ByteCursor(cut).read_fixed_string(4).error().message(),
            "invalid data: invalid UTF-8 string: incomplete utf-8 byte sequence from index 2");

  const std::vector<uint8_t> nonul = {'a', 'b', 'c'};
  ByteCursor n(nonul);
  n.set_pos(1);
  // With no terminator found, the error names the offset where the string began, 1, not the end of
  // the buffer.
  EXPECT_EQ(n.read_cstring().error().message(), "unexpected end of data at offset 1 (need 1 bytes, have 0)");
  const std::vector<uint8_t> lone = {0};
  ByteCursor l(lone);
  EXPECT_EQ(*l.read_cstring(), "");
  EXPECT_EQ(l.pos(), 1u);
  const std::vector<uint8_t> two = {'h', 'i', 0, 'y', 'o', 0, 7};
  ByteCursor t(two);
  // Each read steps over the terminator, so the position goes 0, 3, 6 and the second string starts
  // right after the first.
  EXPECT_EQ(*t.read_cstring(), "hi");
  EXPECT_EQ(*t.read_cstring(), "yo");
  EXPECT_EQ(t.pos(), 6u);
  auto bytes = t.read_bytes(1);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->data(), two.data() + 6);  // borrowed, not copied
  EXPECT_EQ(t.read_bytes(1).error().message(), "unexpected end of data at offset 7 (need 1 bytes, have 0)");
}

}  // namespace
