/*
 * Checks object headers from their raw blocks up to the file's cache. Library-written files are
 * compared with facts from the fixture script, and hand-made images cover framing, continuation
 * order, loops and damage. ObjectHeader::read decodes one header straight from storage and leaves
 * shared messages as references, while Hdf5File::object_header also resolves them and keeps
 * successful results. Tests choose between the two according to which step they check, and the
 * cache size shows which lookups were kept.
 */
#include "hdf5/format/object_header.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "h5test.h"
#include "hdf5/file/file_caches.h"

namespace {

using hdf5::HeaderMessage;
using hdf5::Hdf5Error;
using hdf5::Hdf5File;
using hdf5::ObjectHeader;
using hdf5::ObjectKind;
using h5test::Bytes;
using h5test::Image;
using K = Hdf5Error::Kind;
using MK = HeaderMessage::Kind;

const char* kHeaderScript = "hdf5_header_fixtures.py";

// A file without address facts gives an empty map, so a later at() on it throws instead of
// yielding address 0.
std::map<std::string, uint64_t> addresses(const std::string& file) {
  std::map<std::string, uint64_t> out;
  for (const auto& f : h5test::facts(kHeaderScript)) {
    if (f[0] == "addr" && f[1] == file) out[f[2]] = std::stoull(f[3]);
  }
  return out;
}

// Returns null after recording the failure; callers assert on the pointer before using it.
std::shared_ptr<Hdf5File> open_header_fixture(const std::string& file) {
  auto f = Hdf5File::open(h5test::fixture(kHeaderScript, file));
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::move(f).value() : nullptr;
}

size_t count_kind(const ObjectHeader& h, MK k) {
  size_t n = 0;
  for (const auto& m : h.messages) n += m.kind() == k;
  return n;
}

// Every attribute h5py wrote is found in the object's header with the bytes numpy stored, across
// continuation blocks of version 1 and OCHK chunks of version 2.
TEST(ObjectHeader, AttributesOfLibraryHeadersAcrossContinuations) {
  // Both maps are keyed by file and object. The inner one maps an attribute name to its bytes in
  // hex.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> want;
  std::map<std::pair<std::string, std::string>, size_t> counts;
  for (const auto& f : h5test::facts(kHeaderScript)) {
    if (f[0] == "attr") want[{f[1], f[2]}][f[3]] = f[4];
    if (f[0] == "attrcount") counts[{f[1], f[2]}] = std::stoul(f[3]);
  }
  ASSERT_FALSE(counts.empty());
  for (const auto& [key, count] : counts) {
    SCOPED_TRACE(key.first + " " + key.second);
    auto file = open_header_fixture(key.first);
    ASSERT_TRUE(file);
    const uint64_t addr = addresses(key.first).at(key.second);
    // Goes through the file, so shared messages are already resolved when the attributes are
    // gathered.
    auto h = file->object_header(addr);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ((*h)->version, key.first == "headers_v1.h5" ? 1 : 2);
    std::map<std::string, std::string> got;
    for (const auto& m : (*h)->messages) {
      if (const auto* a = m.as<hdf5::Attribute>()) got[a->name] = h5test::hex(a->data);
    }
    for (const auto& [name, bytes] : want[key]) EXPECT_EQ(got[name], bytes) << name;
    // The comparison by name would miss duplicates and extras, so the number of messages is
    // checked as well. "/g" must hold one attribute message more than its reported count.
    EXPECT_EQ(count_kind(**h, MK::Attribute), count + (key.second == "/g" ? 1 : 0));
    // The big attributes do not fit the first block: continuation blocks were read.
    if (key.second == "/d" || key.second == "/g") {
      EXPECT_GT(count_kind(**h, MK::ContinuationMarker), 0u);
    }
  }
}

TEST(ObjectHeader, VersionTwoPrefixFieldsOfLibraryHeaders) {
  const std::string path = h5test::fixture(kHeaderScript, "headers_v2.h5");
  // The file's bytes are read separately so that expected values come from the disk, not from the
  // reader being tested.
  const auto raw = h5test::read_bytes(path);
  auto file = open_header_fixture("headers_v2.h5");
  ASSERT_TRUE(file);
  for (const auto& [name, addr] : addresses("headers_v2.h5")) {
    SCOPED_TRACE(name);
    ASSERT_EQ(std::string(raw.begin() + addr, raw.begin() + addr + 4), "OHDR");
    // Flags follow the 4-byte signature and the version. When 0x20 is set, four 32-bit times start
    // at byte 6, which places the modification time at byte 10.
    const uint8_t flags = raw[addr + 5];
    auto h = ObjectHeader::read(*file->storage, addr, 8, 8);
    ASSERT_TRUE(h.ok()) << h.error().message();
    // The version 2 prefix has no reference count, so the field stays 0; version 1 headers do fill
    // it.
    EXPECT_EQ(h->reference_count, 0u);
    if (flags & 0x20) {
      ASSERT_TRUE(h->modification_time.has_value());
      EXPECT_EQ(*h->modification_time, h5test::load_le(raw, addr + 10, 4));
    } else {
      EXPECT_FALSE(h->modification_time.has_value());
    }
    if (name == "/ordered") {
      EXPECT_TRUE(flags & 0x04);  // creation order tracked: 6-byte message headers
      EXPECT_TRUE(flags & 0x10);  // phase change values stored
    }
  }
}

TEST(ObjectHeader, KindsCacheAndCommittedTypes) {
  auto file = open_header_fixture("types.h5");
  ASSERT_TRUE(file);
  const auto addr = addresses("types.h5");
  for (const auto& [name, a] : addr) {
    auto k = file->object_kind(a);
    ASSERT_TRUE(k.ok()) << name;
    // The committed datatype's header holds neither a layout nor group messages.
    EXPECT_EQ(*k, name == "/" || name == "/committed" ? ObjectKind::Group : ObjectKind::Dataset) << name;
  }
  auto g1 = file->object_header(addr.at("/cmp"));
  auto g2 = file->object_header(addr.at("/cmp"));
  ASSERT_TRUE(g1.ok() && g2.ok());
  // Equal pointers, not just equal contents: the second lookup must come from the cache.
  EXPECT_EQ(g1->get(), g2->get());

  // Unresolved, the dataset's datatype is a reference to the committed type's header; resolved, it is that type.
  auto raw = ObjectHeader::read(*file->storage, addr.at("/uses_committed"), 8, 8);
  ASSERT_TRUE(raw.ok());
  const HeaderMessage::Shared* shared = raw->first<HeaderMessage::Shared>();
  ASSERT_NE(shared, nullptr);
  // The direct read must keep the address as stored and not follow it.
  EXPECT_EQ(std::get<hdf5::SharedMessageRef::Address>(shared->ref.value).address, addr.at("/committed"));
  auto resolved = file->object_header(addr.at("/uses_committed"));
  ASSERT_TRUE(resolved.ok());
  // Resolution replaces the reference in place of adding to it, so no Shared message may be left.
  EXPECT_EQ((*resolved)->first<HeaderMessage::Shared>(), nullptr);
  const auto* dt = (*resolved)->first<hdf5::Datatype>();
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->debug_text(), "FixedPoint { size: 8, signed: true, byte_order: BigEndian }");
}

TEST(ObjectHeader, SharedMessageTableIsRefused) {
  auto file = open_header_fixture("sohm.h5");
  ASSERT_TRUE(file);
  // The first dataset keeps the messages in its own header; the second refers to the table.
  const uint64_t a = addresses("sohm.h5").at("/b");
  ASSERT_TRUE(file->object_header(addresses("sohm.h5").at("/a")).ok());
  // Framing is still readable when a message points to the table. The refusal belongs to the
  // resolving step, and this read shows that the two are separate.
  auto raw = ObjectHeader::read(*file->storage, a, 8, 8);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  const auto* shared = raw->first<HeaderMessage::Shared>();
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(std::holds_alternative<hdf5::SharedMessageRef::HeapId>(shared->ref.value));
  auto h = file->object_header(a);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(),
            "invalid data: SOHM table lookup not yet supported \xE2\x80\x94 file uses shared object header messages");
  // A failed lookup leaves no entry, so the size counts just the header that succeeded.
  EXPECT_EQ(hdf5::detail::file_caches(*file).header_cache.size(), 1u);  // only the readable header of "a"
}

// Any thread may ask for headers; every caller gets complete, equal headers.
TEST(ObjectHeader, ConcurrentLookups) {
  auto file = open_header_fixture("headers_v1.h5");
  ASSERT_TRUE(file);
  const auto addr = addresses("headers_v1.h5");
  std::vector<std::thread> threads;
  // One vector per thread, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<size_t>> sizes(8);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads are running; the
    // rest is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [name, a] : addr) {
          auto h = file->object_header(a);
          sizes[t].push_back(h.ok() ? (*h)->messages.size() : 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(sizes[t], sizes[0]);
  // Eight threads ask for each address 20 times, yet one entry per address may remain.
  EXPECT_EQ(hdf5::detail::file_caches(*file).header_cache.size(), addr.size());
  // A failed lookup was recorded as 0. Without this check, threads that all failed alike would
  // compare equal.
  for (size_t n : sizes[0]) EXPECT_GT(n, 0u);
}

// A file image in memory, so that damaged copies cost no file writes.
class MemoryStorage final : public hdf5::Storage {
 public:
  explicit MemoryStorage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.size(); }
  hdf5::Result<hdf5::ByteView> read_at(uint64_t offset, uint64_t length) const override {
    // Compares the length with what remains after the offset. Adding the two could wrap for the
    // huge values that damaged headers contain.
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return hdf5::err(Hdf5Error::UnexpectedEof(offset, length, offset < bytes_.size() ? bytes_.size() - offset : 0));
    }
    // A zero-length read still gets a real allocation. The view holds a copy, so changing the
    // image later does not alter data already handed out.
    std::shared_ptr<uint8_t[]> buf(new uint8_t[length ? length : 1]);
    std::copy(bytes_.begin() + offset, bytes_.begin() + offset + length, buf.get());
    return hdf5::ByteView(std::move(buf), length, 0, length);
  }
  // Lets a test change the image in place between reads.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Every damaged byte of library headers gives a header or an error value, never a crash or a hang
// (the sanitizer build runs this too).
TEST(ObjectHeader, DamagedLibraryHeadersFailAsValues) {
  for (const std::string file : {"headers_v1.h5", "headers_v2.h5"}) {
    const auto addr = addresses(file);
    MemoryStorage mem(h5test::read_bytes(h5test::fixture(kHeaderScript, file)));
    size_t failures = 0, reads = 0;
    for (const std::string name : {"/d", "/g", "/ordered"}) {
      // An object may be absent from one of the files; the read count below makes sure enough were
      // present.
      if (!addr.count(name)) continue;
      const uint64_t a = addr.at(name);
      // Covers the prefix and the first messages: at most 160 positions with three values each, so
      // up to 480 reads per object.
      for (uint64_t at = a; at < a + 160 && at < mem.bytes().size(); ++at) {
        const uint8_t keep = mem.bytes()[at];
        // A flipped low bit, a flipped high bit and all ones give off-by-one, very large and
        // maximal fields. A byte that was already 0xFF is left as it was by the third value.
        for (uint8_t v : {uint8_t(keep ^ 0x01), uint8_t(keep ^ 0x80), uint8_t(0xFF)}) {
          mem.bytes()[at] = v;
          // Bypasses the file's cache, which would go on returning the first good header.
          auto r = ObjectHeader::read(mem, a, 8, 8);
          ++reads;
          if (!r.ok()) {
            ++failures;
            EXPECT_FALSE(r.error().message().empty());
          } else {
            // A header that still reads may hold a changed reference, so resolving has to fail as
            // a value too.
            auto again = hdf5::resolve_shared_messages(*r, mem, 8, 8);
            if (!again.ok()) {
              EXPECT_FALSE(again.error().message().empty());
            }
          }
        }
        // Restored before moving on, so that one byte at a time is wrong.
        mem.bytes()[at] = keep;
      }
    }
    EXPECT_GT(reads, 300u) << file;
    EXPECT_GT(failures, 0u) << file;  // the version 2 checksums catch nearly every change
  }
}

// ---- hand-made headers ----

Bytes attr_body(const std::string& name) {
  // Version 3 attribute: scalar 1-byte integer.
  Bytes dt, ds, b;
  // An unsigned integer of 1 byte with 8 bits of precision.
  dt.u32(0x10).u32(1).u16(0).u16(8);
  ds.u8(2).u8(0).u8(0).u8(0);
  // The name length counts the NUL, and the sizes are taken from the built parts so they cannot
  // disagree with them.
  b.u8(3).u8(0).u16(name.size() + 1).u16(dt.size()).u16(ds.size()).u8(0).cstr(name).raw(dt).raw(ds).u8(42);
  return b;
}

Bytes symbol_table_body() {
  Bytes b;
  b.u64(0x100).u64(0x200);
  return b;
}

// Goes through a real file and the normal open, so an image needs a valid superblock at 0 before
// its headers can be reached.
std::shared_ptr<Hdf5File> open_image(const std::string& name, const Image& img) {
  auto f = Hdf5File::open(h5test::write_bytes(name, img.bytes()));
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::move(f).value() : nullptr;
}

// Keeps message order, which the continuation test relies on to see the order in which blocks were
// read.
std::vector<std::string> attr_names(const ObjectHeader& h) {
  std::vector<std::string> out;
  for (const auto& m : h.messages) {
    if (const auto* a = m.as<hdf5::Attribute>()) out.push_back(a->name);
  }
  return out;
}

TEST(ObjectHeader, VersionOneFraming) {
  Bytes msgs;
  for (const char* n : {"a", "b", "c", "d", "e"}) msgs.raw(h5test::v1_message(12, attr_body(n)));
  msgs.zeros(7);  // left over: fewer than 8 bytes end the block
  Image img;
  // The header states 3 messages but its block holds 5. All five are expected, so the block size
  // governs and not the count.
  img.put(0, h5test::superblock_v2(64)).put(64, h5test::v1_header(3, msgs));
  auto f = open_image("v1_framing", img);
  ASSERT_TRUE(f);
  auto h = ObjectHeader::read(*f->storage, 64, 8, 8);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(attr_names(*h), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(h->reference_count, 1u);

  // A body size that runs past the block.
  Bytes bad;
  bad.u16(12).u16(200).u8(0).zeros(3).zeros(16);
  Image img2;
  // Padding to 1024 keeps 200 bytes available in the file. The refusal must therefore come from
  // the end of the header block, not from the end of the file.
  img2.put(0, h5test::superblock_v2(64)).put(64, h5test::v1_header(1, bad)).pad_to(1024);
  auto f2 = open_image("v1_past", img2);
  auto h2 = ObjectHeader::read(*f2->storage, 64, 8, 8);
  ASSERT_FALSE(h2.ok());
  EXPECT_EQ(h2.error().message(), "invalid data: v1 message data (200 bytes) extends past header chunk end");

  Image img3;
  Bytes v3 = h5test::v1_header(0, Bytes());
  // Byte 0 is the version of a header that has no signature.
  v3.set_u8(0, 3);
  img3.put(0, h5test::superblock_v2(64)).put(64, v3).pad_to(256);
  auto f3 = open_image("v1_version", img3);
  EXPECT_EQ(ObjectHeader::read(*f3->storage, 64, 8, 8).error().message(), "unsupported object header version 3");
}

TEST(ObjectHeader, VersionTwoGapsNilsAndCreationOrder) {
  struct Case {
    std::string name;
    uint8_t flags;
    Bytes chunk;
    std::vector<MK> kinds;
  };
  const bool co = true;
  std::vector<Case> cases;
  {
    Bytes c;
    // An empty NIL is four zero bytes, so with the padding 13 zeros follow the attribute. They
    // count as a gap and add no message.
    c.raw(h5test::v2_message(12, attr_body("x"))).raw(h5test::v2_message(0, Bytes())).zeros(9);
    cases.push_back({"gap", 0, c, {MK::Attribute}});
  }
  {
    Bytes c;
    // The same empty NIL is kept when more data follows: it cannot be taken as the end of the
    // chunk before the bytes after it are looked at.
    c.raw(h5test::v2_message(0, Bytes())).u8(9).u16(0).u8(0).raw(h5test::v2_message(12, attr_body("y")));
    cases.push_back({"nil-then-data", 0, c, {MK::Nil, MK::Unknown, MK::Attribute}});
  }
  {
    Bytes c;
    // Tracking creation order makes message headers 6 bytes long, so 5 left-over bytes cannot
    // start another. Reading 4-byte headers here would take the order field for body data.
    c.raw(h5test::v2_message(12, attr_body("p"), 0, co)).raw(h5test::v2_message(17, symbol_table_body(), 0, co)).zeros(5);
    cases.push_back({"creation-order", 0x04 | 0x20 | 0x10, c, {MK::Attribute, MK::SymbolTable}});
  }
  {
    Bytes c;
    // Flag 1 widens the chunk size field to two bytes; read as one byte, it would shift the first
    // message.
    c.raw(h5test::v2_message(1, Bytes().u8(1).u8(0).u8(0).u8(0).u32(0)));
    cases.push_back({"two-byte-size", 0x01, c, {MK::Dataspace}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    img.put(0, h5test::superblock_v2(64)).put(64, h5test::v2_header(c.flags, c.chunk)).pad_to(512);
    auto f = open_image("v2_" + c.name, img);
    ASSERT_TRUE(f);
    auto h = ObjectHeader::read(*f->storage, 64, 8, 8);
    ASSERT_TRUE(h.ok()) << h.error().message();
    std::vector<MK> kinds;
    for (const auto& m : h->messages) kinds.push_back(m.kind());
    EXPECT_EQ(kinds, c.kinds);
    if (c.flags & 0x20) {
      EXPECT_EQ(h->modification_time, 2u);
    } else {
      EXPECT_FALSE(h->modification_time.has_value());
    }
  }

  // A NIL whose body runs past the chunk, and a message that does.
  Bytes nil_past;
  // A NIL is no exception to the bounds: it states 40 bytes and has 4. Offset 4 in its error
  // counts from the start of the chunk's messages.
  nil_past.u8(0).u16(40).u8(0).zeros(4);
  Bytes msg_past;
  msg_past.u8(12).u16(40).u8(0).zeros(4);
  Bytes sum_bad = h5test::v2_header(0, Bytes().raw(h5test::v2_message(17, symbol_table_body())));
  // With flags 0 the first message starts at byte 7, so byte 8 is the low byte of its size. The
  // expected mismatch shows that the checksum is tested before that size is used.
  sum_bad.set_u8(8, 0x55);
  struct Bad {
    std::string name;
    Bytes header;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"nil-past", h5test::v2_header(0, nil_past), "unexpected end of data at offset 4 (need 40 bytes, have 4)"},
      {"msg-past", h5test::v2_header(0, msg_past), "invalid data: v2 message data (40 bytes) extends past chunk end"},
      {"checksum", sum_bad, ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Image img;
    img.put(0, h5test::superblock_v2(64)).put(64, b.header).pad_to(512);
    auto f = open_image("v2bad_" + b.name, img);
    auto h = ObjectHeader::read(*f->storage, 64, 8, 8);
    ASSERT_FALSE(h.ok());
    if (b.message.empty()) {
      EXPECT_EQ(h.error().kind(), K::ChecksumMismatch);
    } else {
      EXPECT_EQ(h.error().message(), b.message);
    }
  }
}

TEST(ObjectHeader, ContinuationOrderChecksLoopsAndShared) {
  // Chunk 0 holds continuations A (at 400) then B (at 600); B's block is read first.
  Bytes chunk0;
  chunk0.raw(h5test::v2_message(12, attr_body("zero")));
  const Bytes a = h5test::ochk(Bytes().raw(h5test::v2_message(12, attr_body("in-a"))));
  const Bytes b = h5test::ochk(Bytes().raw(h5test::v2_message(12, attr_body("in-b"))));
  chunk0.raw(h5test::v2_message(16, h5test::continuation_body(400, a.size())));
  // Pending continuations are taken last in, first out, which is why the attribute of the second
  // block comes before that of the first.
  chunk0.raw(h5test::v2_message(16, h5test::continuation_body(600, b.size())));
  // A shared message with type 16 is a shared message, not a continuation; its target is no header.
  Bytes shared_body;
  shared_body.u8(3).u8(0).u64(900);
  // Flag 2 marks the message as shared, and that is looked at before the type. Taken as a
  // continuation, this body would send the reader to a wrong address.
  chunk0.raw(h5test::v2_message(16, shared_body, 0x02));
  Image img;
  img.put(0, h5test::superblock_v2(64)).put(64, h5test::v2_header(0, chunk0)).put(400, a).put(600, b).pad_to(1100);
  auto f = open_image("cont_order", img);
  ASSERT_TRUE(f);
  auto h = f->object_header(64);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(attr_names(**h), (std::vector<std::string>{"zero", "in-b", "in-a"}));
  // Followed continuations stay in the list as markers. A count of 2 also shows that the shared
  // type 16 message was not taken for one.
  EXPECT_EQ(count_kind(**h, MK::ContinuationMarker), 2u);
  EXPECT_EQ(count_kind(**h, MK::Shared), 1u);  // unreadable target: kept unresolved

  // A continuation chunk whose checksum differs, one without its signature, and a loop back to itself.
  Bytes broken = a;
  // Byte 6 is the high byte of the first message's size, after the 4-byte signature, the type and
  // the low byte. The checksum must catch it before the size is used.
  broken.set_u8(6, broken.bytes()[6] ^ 0xFF);
  Bytes unsigned_chunk = a;
  unsigned_chunk.set_u8(0, 'X');
  Bytes loop_msgs;
  loop_msgs.raw(h5test::v2_message(16, h5test::continuation_body(400, 0)));
  // The block holds one continuation that names the block itself: 4 bytes of signature, a 20-byte
  // message and a 4-byte checksum, 28 in all. Its checksum is valid, so just the visit check can
  // stop it.
  Bytes looped_tail = h5test::ochk(Bytes().raw(h5test::v2_message(16, h5test::continuation_body(400, 4 + 20 + 4))));
  struct Case {
    std::string name;
    Bytes at400;
    uint64_t len;
    K kind;
    std::string message;
  };
  // The short case states 6 bytes, too few for a signature and a checksum, and is reported as a
  // bad signature although the first four bytes are right. In the loop case 0x190 is 400, the
  // block's own address.
  const std::vector<Case> cases = {
      {"checksum", broken, a.size(), K::ChecksumMismatch, ""},
      {"signature", unsigned_chunk, a.size(), K::InvalidObjectHeaderSignature, "invalid object header signature"},
      {"short", a, 6, K::InvalidObjectHeaderSignature, "invalid object header signature"},
      {"loop", looped_tail, looped_tail.size(), K::InvalidData,
       "invalid data: object header continuation block at 0x190 is reached twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk;
    chunk.raw(h5test::v2_message(16, h5test::continuation_body(400, c.len)));
    Image im;
    im.put(0, h5test::superblock_v2(64)).put(64, h5test::v2_header(0, chunk)).put(400, c.at400).pad_to(1100);
    auto file = open_image("cont_" + c.name, im);
    auto r = file->object_header(64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  // Version 1: a continuation that leads back to the first block.
  Bytes v1msgs = h5test::v1_message(16, h5test::continuation_body(64 + 16, 24));
  // The version 1 prefix takes 16 bytes, so the first block is at 64 + 16 = 80, or 0x50. Its one
  // message, 8 bytes of header and 16 of body, points back to those same 24 bytes. The first block
  // must therefore count as visited from the start.
  Image v1;
  v1.put(0, h5test::superblock_v2(64)).put(64, h5test::v1_header(1, v1msgs)).pad_to(512);
  auto fv1 = open_image("cont_v1_loop", v1);
  auto rv1 = fv1->object_header(64);
  ASSERT_FALSE(rv1.ok());
  EXPECT_EQ(rv1.error().message(), "invalid data: object header continuation block at 0x50 is reached twice");
}

TEST(ObjectHeader, SharedMessageBodiesAndObjectKinds) {
  struct Ref {
    Bytes body;
    std::string error;
  };
  // Version 1 has six spare bytes before the address and version 2 has none. In version 3 the
  // second byte decides: 1 means an 8-byte heap id, 0 and 2 an address, and 4 is refused.
  const std::vector<Ref> refs = {
      {Bytes().u8(1).u8(3).zeros(6).u64(0x1234), ""},
      {Bytes().u8(2).u8(0).u64(0x1234), ""},
      {Bytes().u8(3).u8(2).u64(0x1234), ""},
      {Bytes().u8(3).u8(1).u64(0x0807060504030201ull), ""},
      {Bytes().u8(3).u8(4).u64(0), "invalid data: unknown shared message type: 4"},
      {Bytes().u8(4).u8(0).u64(0), "invalid data: unsupported shared message version: 4"},
  };
  for (const auto& r : refs) {
    hdf5::ByteCursor c(r.body.bytes());
    auto got = hdf5::parse_shared_message(c, 8, r.body.size());
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got.ok());
    // Tells the heap id case from its raw bytes, version 3 and type 1; the other accepted bodies
    // hold the address 0x1234.
    if (r.body.bytes()[1] == 1 && r.body.bytes()[0] == 3) {
      const auto& id = std::get<hdf5::SharedMessageRef::HeapId>(got->value).id;
      // The id is kept in file order, 1 to 8, and is not turned into a number.
      EXPECT_EQ(id[0], 1);
      EXPECT_EQ(id[7], 8);
    } else {
      EXPECT_EQ(std::get<hdf5::SharedMessageRef::Address>(got->value).address, 0x1234u);
    }
  }

  // Kinds: the first relevant message decides; none means a group.
  Bytes layout;
  // A contiguous layout with no storage allocated; its presence is enough to make a dataset.
  layout.u8(3).u8(1).u64(~0ull).u64(16);
  Bytes link;
  link.u8(1).u8(0).u8(1).str("x").u64(64);
  Bytes link_first;
  // Holds both a link and a layout, with the link first, so the result depends on order and not on
  // which kinds are present.
  link_first.raw(h5test::v2_message(6, link)).raw(h5test::v2_message(8, layout));
  Bytes layout_only;
  layout_only.raw(h5test::v2_message(12, attr_body("q"))).raw(h5test::v2_message(8, layout));
  Bytes attrs_only;
  // Neither an attribute nor a NIL says anything about the kind, so this header reaches the
  // default.
  attrs_only.raw(h5test::v2_message(12, attr_body("q"))).raw(h5test::v2_message(0, Bytes().zeros(3))).u8(0);
  Image img;
  img.put(0, h5test::superblock_v2(64))
      .put(64, h5test::v2_header(0, link_first))
      .put(300, h5test::v2_header(0, layout_only))
      .put(500, h5test::v2_header(0, attrs_only))
      .pad_to(800);
  auto f = open_image("kinds", img);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->object_kind(64), ObjectKind::Group);
  EXPECT_EQ(*f->object_kind(300), ObjectKind::Dataset);
  EXPECT_EQ(*f->object_kind(500), ObjectKind::Group);
  // Asking for a kind loads the whole header and caches it, one entry for each of the three
  // addresses.
  EXPECT_EQ(hdf5::detail::file_caches(*f).header_cache.size(), 3u);
}

}  // namespace
