/*
 * Checks how header message bodies decode, from two sides. The first test opens library-written
 * files and compares layouts, dataspaces, filters and fill values with facts that the fixture
 * script reports; the others feed hand-built bodies to HeaderMessage::parse and check the value or
 * the exact error text. The parse helper makes the stated message length equal to the body, so a
 * missing field shows up as an early end of data. Offset and length widths are passed beside the
 * bytes because the bodies do not state them.
 */
#include "hdf5/messages/header_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "h5test.h"
#include "hdf5/file/file.h"
#include "hdf5/format/object_header.h"

namespace {

using hdf5::ByteCursor;
using hdf5::ChunkIndexKind;
using hdf5::DataLayout;
using hdf5::Dataspace;
using hdf5::HeaderMessage;
using hdf5::Hdf5Error;
using h5test::Bytes;
using K = Hdf5Error::Kind;
using MK = HeaderMessage::Kind;
using IT = ChunkIndexKind::Type;

const char* kLayoutScript = "hdf5_layout_fixtures.py";

// Here o is the width of file addresses and l the width of lengths, both in bytes. The returned
// message is used after the cursor and often after the body are gone.
hdf5::Result<HeaderMessage> parse(uint16_t type, const Bytes& body, uint8_t o = 8, uint8_t l = 8) {
  ByteCursor c(body.bytes());
  return HeaderMessage::parse(type, body.size(), c, o, l);
}

HeaderMessage parse_message_ok(uint16_t type, const Bytes& body, uint8_t o = 8, uint8_t l = 8) {
  auto r = parse(type, body, o, l);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : HeaderMessage(HeaderMessage::Nil{});
}

// Empty fields are kept, so an empty string gives one empty element rather than none. For "10,20"
// the commas end at 2 and 5, giving "10" and "20"; i then becomes 6, past the size of 5, and the
// loop stops.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Layouts, pipelines, fill values and dataspaces of the library's files against its own reading.
TEST(Messages, LibraryDatasetsMatchTheLibrarysReading) {
  // Keyed by file, then dataset, then kind of fact. A second fact of the same kind replaces the
  // first, which is why filters, of which a dataset can have several, are also gathered in a list
  // of their own.
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<std::string>>>> facts;
  std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>> filters;
  for (const auto& f : h5test::facts(kLayoutScript)) {
    // A fact starts with its kind, file and dataset; the values proper begin at the fourth field.
    facts[f[1]][f[2]][f[0]] = std::vector<std::string>(f.begin() + 3, f.end());
    if (f[0] == "filter") filters[{f[1], f[2]}].push_back(std::vector<std::string>(f.begin() + 3, f.end()));
  }
  // Without a lower bound, a script that reported nothing would let the loops below pass without
  // checking a thing.
  ASSERT_GE(facts.size(), 5u);
  size_t checked = 0;
  for (const auto& [file, datasets] : facts) {
    auto h5 = hdf5::Hdf5File::open(h5test::fixture(kLayoutScript, file));
    ASSERT_TRUE(h5.ok()) << file;
    // Datasets in these two files are expected to use the newer chunk indexes; chunked datasets
    // elsewhere must use the version 1 B-tree.
    const bool latest = file == "layout_latest.h5" || file == "o4l4_chunked.h5";
    for (const auto& [name, f] : datasets) {
      SCOPED_TRACE(file + " " + name);
      auto h = (*h5)->object_header(std::stoull(f.at("addr")[0]));
      ASSERT_TRUE(h.ok()) << h.error().message();
      const auto* layout = (*h)->first<DataLayout>();
      const auto* space = (*h)->first<Dataspace>();
      ASSERT_NE(layout, nullptr);
      ASSERT_NE(space, nullptr);

      const auto dims = split(f.at("dims")[0]);
      const auto maxes = split(f.at("dims")[1]);
      ASSERT_EQ(space->dims.size(), dims.size());
      EXPECT_EQ(space->rank, dims.size());
      EXPECT_EQ(space->kind, hdf5::DataspaceKind::Simple);
      // An unlimited dimension is stored as the undefined value of the file's length width, so the
      // number to compare with differs between 4-byte and 8-byte files.
      const uint64_t unlimited = hdf5::undefined_address((*h5)->length_size());
      for (size_t i = 0; i < dims.size(); ++i) {
        EXPECT_EQ(space->dims[i], std::stoull(dims[i]));
        // Absent maxima mean that the dataset cannot grow, so the reported maximum must equal the
        // current size.
        if (space->max_dims) {
          EXPECT_EQ((*space->max_dims)[i], maxes[i] == "U" ? unlimited : std::stoull(maxes[i]));
        } else {
          EXPECT_EQ(maxes[i], dims[i]);
        }
      }

      const std::string cls = f.at("layout")[0];
      if (cls == "compact") {
        const auto* c = layout->as<DataLayout::Compact>();
        ASSERT_NE(c, nullptr);
        // Twenty 2-byte elements take 40 bytes, which puts the last one at byte 38.
        EXPECT_EQ(c->data.size(), 40u);
        EXPECT_EQ(h5test::load_le(c->data, 38, 2), 19u);  // the last element of 0..19
      } else if (cls == "contiguous") {
        const auto* c = layout->as<DataLayout::Contiguous>();
        ASSERT_NE(c, nullptr);
        const auto& contig = f.at("contig");
        // The library reports no offset when storage has not been allocated; the header then holds
        // the undefined address, again at the file's own width.
        if (contig[0] == "None") {
          EXPECT_EQ(c->address, hdf5::undefined_address((*h5)->offset_size()));
        } else {
          EXPECT_EQ(c->address, std::stoull(contig[0]));
          EXPECT_EQ(c->size, std::stoull(contig[1]));
        }
      } else {
        const auto* c = layout->as<DataLayout::Chunked>();
        ASSERT_NE(c, nullptr);
        const auto chunks = split(f.at("chunks")[0]);
        // Newer layouts keep the element size as a last dimension; older ones state it separately.
        std::vector<uint32_t> want;
        for (const auto& s : chunks) want.push_back(static_cast<uint32_t>(std::stoul(s)));
        auto got = c->dims;
        if (c->index.type() != IT::BTreeV1) {
          // Zero tells the caller that the element size is still the last entry of dims, so it is
          // dropped before comparing with the library's chunk shape.
          EXPECT_EQ(c->element_size, 0u);
          ASSERT_FALSE(got.empty());
          got.pop_back();
        } else {
          EXPECT_GT(c->element_size, 0u);
        }
        EXPECT_EQ(got, want);
        IT expect = IT::BTreeV1;
        // The dataset name selects the index kind. A name not listed here falls through to
        // FixedArray, so a new dataset in these files needs its own branch if it uses another
        // index.
        if (latest) {
          expect = name == "chunk_ext"      ? IT::ExtensibleArray
                   : name == "chunk_bt2"    ? IT::BTreeV2
                   : name == "implicit"     ? IT::Implicit
                   : name == "chunk_single" || name == "single_gzip" ? IT::SingleChunk
                                                                     : IT::FixedArray;
        }
        EXPECT_EQ(c->index.type(), expect);
        if (const auto* sc = c->index.as<ChunkIndexKind::SingleChunk>()) {
          // The compressed size is recorded just for the filtered chunk and must equal the storage
          // the library reports; without filters it stays 0.
          EXPECT_EQ(sc->filtered_size, name == "single_gzip" ? std::stoull(f.at("storage")[0]) : 0u);
          EXPECT_EQ(sc->filter_mask, 0u);
        }
        if (const auto* fa = c->index.as<ChunkIndexKind::FixedArray>()) {
          EXPECT_EQ(fa->field_width, (*h5)->length_size());  // layout version 4
        }
      }

      // Rebuilds the script's form of a filter: position, id, then the client values joined by
      // commas, with "-" for none. Deflate at position 0 with level 6 becomes "0", "1", "6".
      std::vector<std::vector<std::string>> got_filters;
      if (const auto* p = (*h)->first<HeaderMessage::FilterPipeline>()) {
        for (size_t i = 0; i < p->filters.size(); ++i) {
          std::string cd;
          for (uint32_t v : p->filters[i].client_data) cd += (cd.empty() ? "" : ",") + std::to_string(v);
          got_filters.push_back({std::to_string(i), std::to_string(p->filters[i].id), cd.empty() ? "-" : cd});
        }
      }
      // A dataset with no filter facts gets an empty list from operator[], so a pipeline that
      // should not be there fails too. The parentheses keep the comma in the key from splitting
      // the macro's arguments.
      EXPECT_EQ(got_filters, (filters[{file, name}]));

      // Fill facts exist for some datasets only, so a missing fact is not a failure.
      if (f.count("fill")) {
        const auto* fv = (*h)->first<hdf5::FillValue>();
        ASSERT_NE(fv, nullptr);
        ASSERT_TRUE(fv->value.has_value());
        EXPECT_EQ(h5test::hex(*fv->value), f.at("fill")[0]);
        EXPECT_EQ(fv->defined, 1);
      }
      ++checked;
    }
  }
  // Guards against files whose dataset lists have shrunk, which the file count above would not
  // notice.
  EXPECT_GE(checked, 25u);
}

TEST(Messages, UnknownNilAndSmallMessages) {
  // Types with no decoder are not errors: the type number and raw bytes are kept so that the rest
  // of the header stays usable. An empty body is accepted as well.
  for (uint16_t t : {9, 15, 20, 300}) {
    const auto m = parse_message_ok(t, Bytes().u8(1).u8(2).u8(3));
    ASSERT_EQ(m.kind(), MK::Unknown);
    EXPECT_EQ(m.as<HeaderMessage::Unknown>()->type, t);
    EXPECT_EQ(m.as<HeaderMessage::Unknown>()->data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(parse_message_ok(t, Bytes()).as<HeaderMessage::Unknown>()->data.empty());
  }
  EXPECT_EQ(parse_message_ok(0, Bytes().zeros(12)).kind(), MK::Nil);
  // The old text form of the time is accepted but not converted; it reads as 0 seconds. The next
  // case, type 18, stores the seconds as a 32-bit number after a version byte and three spare
  // bytes.
  EXPECT_EQ(parse_message_ok(14, Bytes().str("19990101123000")).as<HeaderMessage::ModificationTime>()->seconds, 0u);
  EXPECT_EQ(parse_message_ok(18, Bytes().u8(1).zeros(3).u32(1700000000)).as<HeaderMessage::ModificationTime>()->seconds,
            1700000000u);
  EXPECT_EQ(parse(18, Bytes().u8(2).zeros(3).u32(0)).error().message(),
            "invalid data: unsupported modification time version: 2");
  // The text ends at the first NUL, so the padding is not part of it.
  EXPECT_EQ(parse_message_ok(13, Bytes().str("note").zeros(3)).as<HeaderMessage::Comment>()->text, "note");
  // A comment is taken as attribute text is: a Latin-1 degree sign becomes U+FFFD.
  EXPECT_EQ(parse_message_ok(13, Bytes().str("25\xb0" "C").zeros(1)).as<HeaderMessage::Comment>()->text,
            "25\xef\xbf\xbd" "C");
  // The first 16-bit value after the version byte is the one for indexed storage; 4 and 16 follow
  // it.
  EXPECT_EQ(parse_message_ok(19, Bytes().u8(0).u16(32).u16(4).u16(16)).as<HeaderMessage::BTreeKValues>()->indexed_storage_k, 32);
  EXPECT_EQ(parse_message_ok(22, Bytes().u8(0).u32(3)).as<HeaderMessage::ReferenceCount>()->count, 3u);
  const auto st = parse_message_ok(17, Bytes().u64(1).u64(2));
  EXPECT_EQ(st.as<HeaderMessage::SymbolTable>()->heap_address, 2u);
  // With both widths at 4 the body is two 32-bit fields. At the default widths these 8 bytes would
  // hold the address alone.
  const auto k = parse_message_ok(16, Bytes().u32(0x500).u32(77), 4, 4);
  EXPECT_EQ(k.as<HeaderMessage::Continuation>()->address, 0x500u);
  EXPECT_EQ(k.as<HeaderMessage::Continuation>()->length, 77u);
  // External data files are recorded (name offsets into the local heap, offsets, sizes), never opened.
  const auto ef = parse_message_ok(7, Bytes().u8(1).zeros(3).u16(4).u16(2).u64(0x40).u64(8).u64(0).u64(100).u64(16).u64(512).u64(50));
  const auto* e = ef.as<HeaderMessage::ExternalFiles>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->heap_address, 0x40u);
  // The body carries two counts, 4 and then 2. The second decides how many entries are read, and
  // just two triples follow the heap address.
  ASSERT_EQ(e->entries.size(), 2u);
  EXPECT_EQ(e->entries[1], (hdf5::ExternalFileEntry{16, 512, 50}));
  // The count promises two entries but the body ends after the heap address, so nothing partial is
  // returned.
  EXPECT_EQ(parse(7, Bytes().u8(1).zeros(3).u16(4).u16(2).u64(0x40).u64(8)).error().kind(), K::UnexpectedEof);

  // Info messages.
  const auto li = parse_message_ok(2, Bytes().u8(0).u8(3).u64(9).u64(0x100).u64(0x200).u64(0x300));
  const auto* l = li.as<hdf5::LinkInfo>();
  ASSERT_NE(l, nullptr);
  // Flag value 3 sets both bits: the first adds the 64-bit maximum index, the second the third
  // address.
  EXPECT_EQ(l->max_creation_index, 9u);
  EXPECT_EQ(l->creation_order_index_address, 0x300u);
  EXPECT_TRUE(l->track_creation_order && l->index_creation_order);
  // Flag value 1 tracks creation order without an index on it, so the maximum is present and the
  // third address is not. Unlike in link info, the maximum is 16 bits wide here.
  const auto ai = parse_message_ok(21, Bytes().u8(0).u8(1).u16(5).u64(0x100).u64(0x200));
  EXPECT_EQ(ai.as<hdf5::AttributeInfo>()->max_creation_index, 5);
  EXPECT_FALSE(ai.as<hdf5::AttributeInfo>()->creation_order_index_address.has_value());
  // Flag value 3 announces both optional pairs, four 16-bit numbers in all.
  const auto gi = parse_message_ok(10, Bytes().u8(0).u8(3).u16(8).u16(6).u16(4).u16(10));
  EXPECT_EQ(gi.as<hdf5::GroupInfo>()->max_compact_min_dense, (std::pair<uint16_t, uint16_t>{8, 6}));
  EXPECT_EQ(gi.as<hdf5::GroupInfo>()->estimated_entries_name_length, (std::pair<uint16_t, uint16_t>{4, 10}));
  // These bodies end after two bytes, so the version has to be refused before later fields are
  // read.
  EXPECT_EQ(parse(2, Bytes().u8(1).u8(0)).error().message(), "invalid data: unsupported link info version: 1");
  EXPECT_EQ(parse(21, Bytes().u8(2).u8(0)).error().message(), "invalid data: unsupported attribute info version: 2");
  EXPECT_EQ(parse(10, Bytes().u8(1).u8(0)).error().message(), "invalid data: unsupported group info version: 1");
}

TEST(Messages, DataspacesAndFillValues) {
  struct Space {
    std::string name;
    Bytes body;
    hdf5::DataspaceKind kind;
    std::vector<uint64_t> dims;
    bool has_max;
  };
  // Version 1 has no kind byte: rank 0 means scalar. Its flag 1 adds maxima, which at rank 0 are
  // present but empty, and flag 2 adds a permutation, here 1 and 0, which is passed over. Version
  // 2 states the kind in its fourth byte, and that byte wins: a scalar with one dimension keeps
  // both its kind and its {3}.
  const std::vector<Space> spaces = {
      {"v1-scalar", Bytes().u8(1).u8(0).u8(0).zeros(5), hdf5::DataspaceKind::Scalar, {}, false},
      {"v1-scalar-max", Bytes().u8(1).u8(0).u8(1).zeros(5), hdf5::DataspaceKind::Scalar, {}, true},
      {"v1-perm", Bytes().u8(1).u8(2).u8(3).zeros(5).u64(4).u64(5).u64(9).u64(9).u64(1).u64(0),
       hdf5::DataspaceKind::Simple, {4, 5}, true},
      {"v2-null", Bytes().u8(2).u8(0).u8(0).u8(2), hdf5::DataspaceKind::Null, {}, false},
      {"v2-scalar-dims", Bytes().u8(2).u8(1).u8(0).u8(0).u64(3), hdf5::DataspaceKind::Scalar, {3}, false},
  };
  for (const auto& s : spaces) {
    SCOPED_TRACE(s.name);
    const auto m = parse_message_ok(1, s.body);
    const auto* d = m.as<Dataspace>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, s.kind);
    EXPECT_EQ(d->dims, s.dims);
    EXPECT_EQ(d->max_dims.has_value(), s.has_max);
    if (s.has_max) {
      EXPECT_EQ(d->max_dims->size(), s.dims.size());
    }
  }
  EXPECT_EQ(parse(1, Bytes().u8(2).u8(0).u8(0).u8(3)).error().message(), "invalid data: unknown dataspace type: 3");
  EXPECT_EQ(parse(1, Bytes().u8(3).u8(0).u8(0).u8(0)).error().message(), "unsupported dataspace version 3");
  // Dimensions are lengths, so a 4-byte length size makes this 7 a 32-bit field even though
  // addresses are 8 bytes wide.
  EXPECT_EQ(parse_message_ok(1, Bytes().u8(2).u8(1).u8(0).u8(1).u32(7), 8, 4).as<Dataspace>()->dims, (std::vector<uint64_t>{7}));
  {
    // The cursor is taken to the end of the stated length, and fails when those bytes are missing.
    const Bytes b = Bytes().u8(2).u8(0).u8(0).u8(0).zeros(4);
    // Four bytes describe the scalar; the other four are unused but must be passed so that a
    // following field starts at the right place.
    ByteCursor c(b.bytes());
    ASSERT_TRUE(Dataspace::parse(c, 8, 8).ok());
    EXPECT_EQ(c.pos(), 8u);
    ByteCursor c2(b.bytes());
    // After the 4 bytes it understands, a stated length of 12 leaves 8 to pass over, and the body
    // has 4.
    EXPECT_EQ(Dataspace::parse(c2, 8, 12).error().message(), "unexpected end of data at offset 4 (need 8 bytes, have 4)");
  }

  // The flag defined is kept apart from value because a fill value may be declared as defined and
  // still have no bytes.
  struct Fill {
    std::string name;
    uint16_t type;
    Bytes body;
    std::optional<std::vector<uint8_t>> value;
    uint8_t defined, fill_time;
  };
  // Type 4 is just a size and its bytes: size 2 takes 7 and 8 and leaves the 9, and size 0 means
  // undefined. In version 3 one flag byte packs everything: 0x20 says a value follows, 0x10 says
  // undefined, and bits 2 and 3 hold the fill time, so 0x08 gives 2 and 0x04 gives 1. Versions 1
  // and 2 use separate bytes for allocation time, fill time and defined. A fill time of 3 reads as
  // 0.
  const std::vector<Fill> fills = {
      {"old-empty", 4, Bytes(), std::nullopt, 0, 0},
      {"old-value", 4, Bytes().u32(2).u8(7).u8(8).u8(9), std::vector<uint8_t>{7, 8}, 1, 0},
      {"old-zero", 4, Bytes().u32(0), std::nullopt, 0, 0},
      {"v3-set", 5, Bytes().u8(3).u8(0x20 | 0x08).u32(4).u32(0x01020304), std::vector<uint8_t>{4, 3, 2, 1}, 1, 2},
      {"v3-undefined", 5, Bytes().u8(3).u8(0x10 | 0x04), std::nullopt, 0, 1},
      {"v2-size0", 5, Bytes().u8(2).u8(1).u8(3).u8(1).u32(0), std::nullopt, 1, 0},
      {"v1-undefined", 5, Bytes().u8(1).u8(1).u8(2).u8(0), std::nullopt, 0, 2},
  };
  for (const auto& f : fills) {
    SCOPED_TRACE(f.name);
    const auto m = parse_message_ok(f.type, f.body);
    const auto* fv = m.as<hdf5::FillValue>();
    ASSERT_NE(fv, nullptr);
    EXPECT_EQ(fv->value, f.value);
    EXPECT_EQ(fv->defined, f.defined);
    EXPECT_EQ(fv->fill_time, f.fill_time);
  }
  // An empty old message is valid, but once bytes are present the whole 32-bit size is required.
  EXPECT_EQ(parse(4, Bytes().u16(0)).error().message(), "invalid data: old fill value message is missing its 32-bit size");
  EXPECT_EQ(parse(4, Bytes().u32(6).u32(0)).error().message(),
            "invalid data: old fill value needs 6 value bytes but message has 4");
  EXPECT_EQ(parse(5, Bytes().u8(4)).error().message(), "unsupported fill value version 4");
  // The flag promises a value of 9 bytes and none follow.
  EXPECT_EQ(parse(5, Bytes().u8(3).u8(0x20).u32(9)).error().kind(), K::UnexpectedEof);
}

// Null when the message is no layout or the layout is not chunked. The pointer refers into m, so
// with a temporary message it may be used only within the same full expression.
const DataLayout::Chunked* chunked(const HeaderMessage& m) {
  const auto* l = m.as<DataLayout>();
  return l ? l->as<DataLayout::Chunked>() : nullptr;
}

TEST(Messages, DataLayouts) {
  // Versions 1 and 2.
  const auto compact = parse_message_ok(8, Bytes().u8(1).u8(2).u8(0).zeros(5).u32(2).u32(4).u32(3).u8(1).u8(2).u8(3));
  // The stored size of 3 decides how much data is taken, not the dimensions, whose product is 8.
  EXPECT_EQ(compact.as<DataLayout>()->as<DataLayout::Compact>()->data, (std::vector<uint8_t>{1, 2, 3}));
  const auto contig = parse_message_ok(8, Bytes().u8(2).u8(3).u8(1).zeros(5).u64(0x800).u32(4).u32(5).u32(8));
  // These versions state no size for contiguous data, so it is the product of the dimensions, the
  // last being the element size: 4 * 5 * 8 = 160.
  EXPECT_EQ(*contig.as<DataLayout>()->as<DataLayout::Contiguous>(), (DataLayout::Contiguous{0x800, 160}));
  // Three dimensions near 2^32 multiply to about 2^96, so the product must be checked and not left
  // to wrap.
  EXPECT_EQ(parse(8, Bytes().u8(1).u8(3).u8(1).zeros(5).u64(0x800).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF))
                .error()
                .message(),
            "invalid data: contiguous layout size exceeds 64 bits");
  // The count of 3 includes the element size, which is split off: 10 and 20 stay as dims and 4
  // becomes element_size.
  const auto v1chunk = parse_message_ok(8, Bytes().u8(1).u8(3).u8(2).zeros(5).u64(0x900).u32(10).u32(20).u32(4));
  ASSERT_NE(chunked(v1chunk), nullptr);
  EXPECT_EQ(chunked(v1chunk)->dims, (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(chunked(v1chunk)->element_size, 4u);
  EXPECT_EQ(chunked(v1chunk)->address, 0x900u);

  // Version 3.
  const auto v3 = parse_message_ok(8, Bytes().u8(3).u8(2).u8(3).u64(0x1000).u32(10).u32(20).u32(8));
  EXPECT_EQ(chunked(v3)->dims, (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(chunked(v3)->element_size, 8u);
  EXPECT_EQ(chunked(v3)->index.type(), IT::BTreeV1);
  // Version 3 gives compact data a 16-bit size directly after the class and has no dimensions for
  // it.
  EXPECT_EQ(parse_message_ok(8, Bytes().u8(3).u8(0).u16(2).u8(5).u8(6)).as<DataLayout>()->as<DataLayout::Compact>()->data.size(), 2u);
  // Contiguous sizes are lengths: 4 bytes in a file with 4-byte lengths.
  const auto c4 = parse_message_ok(8, Bytes().u8(3).u8(1).u32(0x800).u32(24), 4, 4);
  EXPECT_EQ(*c4.as<DataLayout>()->as<DataLayout::Contiguous>(), (DataLayout::Contiguous{0x800, 24}));

  // Versions 4 and 5: the chunk index parameters.
  auto v4 = [](uint8_t version, uint8_t flags, uint8_t width, std::vector<uint64_t> dims, Bytes index) {
    Bytes b;
    b.u8(version).u8(2).u8(flags).u8(dims.size()).u8(width);
    for (uint64_t d : dims) b.le(d, width);
    return b.raw(index).u64(0xABC);
  };
  const auto fa = parse_message_ok(8, v4(4, 0, 1, {2, 5, 4}, Bytes().u8(3).u8(10)), 8, 4);
  EXPECT_EQ(chunked(fa)->dims, (std::vector<uint32_t>{2, 5, 4}));
  EXPECT_EQ(chunked(fa)->element_size, 0u);
  // The second member does not come from the body: version 4 takes the file's length size, 4 here.
  // Version 5 below gives 8 for the same length size.
  EXPECT_EQ(*chunked(fa)->index.as<ChunkIndexKind::FixedArray>(), (ChunkIndexKind::FixedArray{10, 4}));
  EXPECT_EQ(chunked(fa)->address, 0xABCu);
  const auto fa5 = parse_message_ok(8, v4(5, 0, 1, {2, 4}, Bytes().u8(3).u8(10)), 8, 4);
  EXPECT_EQ(chunked(fa5)->index.as<ChunkIndexKind::FixedArray>()->field_width, 8);
  // Needs two bytes per dimension because 300 does not fit in one.
  const auto ea = parse_message_ok(8, v4(4, 0, 2, {300, 4}, Bytes().u8(4).u8(32).u8(4).u8(4).u8(16).u8(10)));
  // The first four index bytes are kept as they are. The last expected number, 8, is not the fifth
  // byte, 10; it matches the length size in use.
  EXPECT_EQ(*chunked(ea)->index.as<ChunkIndexKind::ExtensibleArray>(),
            (ChunkIndexKind::ExtensibleArray{32, 4, 4, 16, 8}));
  EXPECT_EQ(chunked(ea)->dims, (std::vector<uint32_t>{300, 4}));
  EXPECT_EQ(chunked(parse_message_ok(8, v4(4, 0, 1, {2, 4}, Bytes().u8(5).u32(512).u8(100).u8(40))))->index.type(), IT::BTreeV2);
  EXPECT_EQ(chunked(parse_message_ok(8, v4(4, 0, 1, {2, 4}, Bytes().u8(2))))->index.type(), IT::Implicit);
  const auto single = parse_message_ok(8, v4(4, 0, 1, {2, 4}, Bytes().u8(1)));
  // With flags 0 the body has no filtered size or mask, and both read as 0.
  EXPECT_EQ(*chunked(single)->index.as<ChunkIndexKind::SingleChunk>(), (ChunkIndexKind::SingleChunk{0, 0}));
  // The filtered size of a single chunk is a length: 4 bytes here.
  const auto single4 = parse_message_ok(8, Bytes().u8(4).u8(2).u8(2).u8(2).u8(1).u8(2).u8(4).u8(1).u32(77).u32(1).u32(0x300), 4, 4);
  // Flag 2 puts the filtered size and the mask before the address. Reading the size as 8 bytes
  // would swallow the mask and leave the address short.
  EXPECT_EQ(*chunked(single4)->index.as<ChunkIndexKind::SingleChunk>(), (ChunkIndexKind::SingleChunk{77, 1}));
  EXPECT_EQ(chunked(single4)->address, 0x300u);

  // Retry: sizes stored one byte wider than stated decode on the second attempt in version 4 only.
  Bytes wide;
  // At the stated width of 1, the bytes 2C 01 04 00 give dims 44 and 1 and then type 4. That index
  // needs five parameter bytes and an 8-byte address, but 11 bytes remain, so the attempt fails.
  // At width 2 the same bytes are 300 and 4, followed by type 3.
  wide.u8(4).u8(2).u8(0).u8(2).u8(1).u16(300).u16(4).u8(3).u8(10).u64(0xABC);
  const auto retried = parse_message_ok(8, wide);
  EXPECT_EQ(chunked(retried)->dims, (std::vector<uint32_t>{300, 4}));
  Bytes wide5 = wide;
  // Same bytes under version 5: the stated width is taken at its word and the failure stands.
  wide5.set_u8(0, 5);
  EXPECT_FALSE(parse(8, wide5).ok());
  // Type 6 with an address whose bytes make the retry meet a 6 again.
  Bytes six;
  // The first attempt finds type 6 at byte 7. The retry reads dims from bytes 5 to 8 and finds its
  // type at byte 9, inside the address.
  six.u8(4).u8(2).u8(0).u8(2).u8(1).u8(2).u8(4).u8(6).u64(0x0606060606060606ull);
  EXPECT_EQ(parse(8, six).error().message(), "unsupported chunk indexing type 6");
  Bytes six_other = six;
  six_other.set_u8(9, 0x07);  // the retry's type byte
  // Reporting 7 shows that the error returned is the one from the second attempt.
  EXPECT_EQ(parse(8, six_other).error().message(), "unsupported chunk indexing type 7");
  EXPECT_EQ(parse(8, v4(5, 0, 1, {2, 4}, Bytes().u8(6))).error().message(), "unsupported chunk indexing type 6");
  // A width of 9 fails, and the retry adds one, so the message speaks of 10.
  EXPECT_EQ(parse(8, Bytes().u8(4).u8(2).u8(0).u8(1).u8(9).u64(1)).error().message(),
            "invalid data: unsupported variable integer size: 10");
  EXPECT_EQ(parse(8, Bytes().u8(3).u8(3)).error().message(), "unsupported layout class 3");
  EXPECT_EQ(parse(8, Bytes().u8(6).u8(1)).error().message(), "unsupported layout version 6");
  // One byte is enough for this answer: the version is judged before the class is read.
  EXPECT_EQ(parse(8, Bytes().u8(0)).error().message(), "unsupported layout version 0");
}

TEST(Messages, FilterPipelines) {
  Bytes v2;
  // Filter 1 has a reserved id, so version 2 leaves out its name length: id, flags, count of
  // values, then the value 6.
  v2.u8(2).u8(2).u16(1).u16(0).u16(1).u32(6);
  // Ids from 256 up carry a name length after the id. The name takes exactly 3 bytes, with no
  // terminator or padding.
  v2.u16(32004).u16(3).u16(1).u16(0).str("lz4");
  const auto p2 = parse_message_ok(11, v2).as<HeaderMessage::FilterPipeline>()->filters;
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0], (hdf5::FilterDescriptor{1, std::nullopt, 0, {6}}));
  EXPECT_EQ(p2[1], (hdf5::FilterDescriptor{32004, std::string("lz4"), 1, {}}));

  Bytes v1;
  v1.u8(1).u8(2).zeros(6);
  // In version 1 the name is padded to a multiple of 8: five letters, the NUL and two zeros. An
  // odd number of client values is followed by 4 more bytes; missing either padding would misplace
  // the next filter.
  v1.u16(300).u16(6).u16(0).u16(3).str("abcde").u8(0).zeros(2).u32(1).u32(2).u32(3).zeros(4);
  // The name length field is present here even for id 2, and is 0. One client value is odd, so
  // padding follows again.
  v1.u16(2).u16(0).u16(0).u16(1).u32(8).zeros(4);
  const auto p1 = parse_message_ok(11, v1).as<HeaderMessage::FilterPipeline>()->filters;
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0], (hdf5::FilterDescriptor{300, std::string("abcde"), 0, {1, 2, 3}}));
  EXPECT_EQ(p1[1], (hdf5::FilterDescriptor{2, std::nullopt, 0, {8}}));
  EXPECT_EQ(parse(11, Bytes().u8(3).u8(0)).error().message(), "unsupported filter pipeline version 3");
  EXPECT_EQ(parse(11, Bytes().u8(2).u8(1).u16(1)).error().kind(), K::UnexpectedEof);
}

// Version 2, rank 0, no flags, kind scalar: one element and 4 bytes in all.
Bytes scalar_space() { return Bytes().u8(2).u8(0).u8(0).u8(0); }
// A signed 4-byte little-endian integer in 12 bytes: class and flags, size, bit offset 0 and
// precision 32.
Bytes i4_type() { return Bytes().u32(0x0810).u32(4).u16(0).u16(32); }

TEST(Messages, Attributes) {
  // Version 1: name, datatype and dataspace fields each padded to a multiple of 8.
  Bytes v1;
  // The header states the unpadded sizes 5, 12 and 8, while the fields take 8, 16 and 8 bytes. A
  // reader that advanced by the stated sizes would start the datatype three bytes early.
  v1.u8(1).u8(0).u16(5).u16(12).u16(8).str("temp").u8(0).zeros(3).raw(i4_type()).zeros(4);
  v1.u8(1).u8(0).u8(0).zeros(5).u32(0xDEADBEEF);
  // Checks the hand-made body itself: prefix, name, datatype, dataspace and data add up to 44.
  ASSERT_EQ(v1.size(), 8u + 8 + 16 + 8 + 4);
  const auto a1 = parse_message_ok(12, v1);
  const auto* a = a1.as<hdf5::Attribute>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "temp");
  EXPECT_EQ(a->data, (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(a->dataspace.kind, hdf5::DataspaceKind::Scalar);

  auto v3 = [](uint8_t flags, const Bytes& space, const Bytes& type, const Bytes& data, uint8_t version = 3) {
    Bytes b;
    // The name length of 2 counts the NUL. Version 3 has one more prefix byte than version 2, and
    // neither pads its fields.
    b.u8(version).u8(flags).u16(2).u16(type.size()).u16(space.size());
    if (version == 3) b.u8(0);
    return b.str("a").u8(0).raw(type).raw(space).raw(data);
  };
  struct Case {
    std::string name;
    Bytes body;
    size_t data_len;
  };
  // A variable-length string element is 16 bytes in the file, whatever the text length, so three
  // of them make 48 bytes of data.
  const Bytes vlen_str = Bytes().u32(0x0119).u32(16).raw(Bytes().u32(0x0010).u32(1).u16(0).u16(8));
  // The data length is the number of elements times the element size. A null space and a dimension
  // of 0 both give no bytes, and neither is an error.
  const std::vector<Case> ok = {
      {"scalar", v3(0, scalar_space(), i4_type(), Bytes().u32(5)), 4},
      {"null", v3(0, Bytes().u8(2).u8(0).u8(0).u8(2), i4_type(), Bytes()), 0},
      {"zero-dim", v3(0, Bytes().u8(2).u8(1).u8(0).u8(1).u64(0), i4_type(), Bytes()), 0},
      {"vlen-3", v3(0, Bytes().u8(2).u8(1).u8(0).u8(1).u64(3), vlen_str, Bytes().zeros(48)), 48},
      {"v2", v3(0, scalar_space(), i4_type(), Bytes().u32(5), 2), 4},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    const auto m = parse_message_ok(12, c.body);
    ASSERT_NE(m.as<hdf5::Attribute>(), nullptr);
    EXPECT_EQ(m.as<hdf5::Attribute>()->data.size(), c.data_len);
  }
  struct Bad {
    std::string name;
    Bytes body;
    std::string message;
  };
  // A shared datatype or dataspace makes this attribute alone unreadable: the message parses (so its
  // header does), keeps the name, and carries the refusal for whoever reads the value.
  // The refusal names the version of the message it was found in.
  struct Shared {
    std::string name;
    Bytes body;
    std::string unreadable;
  };
  // Flag 1 marks the datatype as shared and flag 2 the dataspace. The bodies still hold ordinary
  // encodings, so the refusal depends on the flag alone.
  for (const auto& [name, body, unreadable] : std::vector<Shared>{
           {"v3-shared-type", v3(1, scalar_space(), i4_type(), Bytes().u32(5)),
            "shared datatype/dataspace in attribute v3 is not supported"},
           {"v3-shared-space", v3(2, scalar_space(), i4_type(), Bytes().u32(5)),
            "shared datatype/dataspace in attribute v3 is not supported"},
           {"v2-shared-type", v3(1, scalar_space(), i4_type(), Bytes().u32(5), 2),
            "shared datatype/dataspace in attribute v2 is not supported"}}) {
    SCOPED_TRACE(name);
    auto r = parse(12, body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* a = r->as<hdf5::Attribute>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(a->unreadable, unreadable);
    EXPECT_TRUE(a->data.empty());
  }
  // In short-data the value begins at 9 + 2 + 12 + 4 = 27, after prefix, name, datatype and
  // dataspace. In huge the element count alone is 2^124, so the size must be refused before it is
  // used to read.
  const std::vector<Bad> bad = {
      {"v4", v3(0, scalar_space(), i4_type(), Bytes(), 4), "unsupported attribute message version 4"},
      {"short-data", v3(0, scalar_space(), i4_type(), Bytes().u16(5)),
       "unexpected end of data at offset 27 (need 4 bytes, have 2)"},
      {"huge", v3(0, Bytes().u8(2).u8(2).u8(0).u8(1).u64(1ull << 62).u64(1ull << 62), i4_type(), Bytes()),
       "invalid data: attribute data size exceeds 64 bits"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = parse(12, b.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Messages, Links) {
  struct Case {
    std::string name;
    Bytes body;
    hdf5::Link link;
  };
  using T = hdf5::LinkTarget;
  // The low two flag bits choose the width of the name length, so 3 means 8 bytes. Flag 0x04 adds
  // a creation order, 0x08 a link type and 0x10 a character set; without a type the link is hard.
  // The soft target's 6 bytes include two of padding, which are dropped. The external length of 12
  // covers one flag byte, "f.h5" and "/x" with their NULs, and three spare bytes.
  const std::vector<Case> ok = {
      {"hard", Bytes().u8(1).u8(0).u8(2).str("ab").u64(0x60), {"ab", std::nullopt, T{T::Hard{0x60}}}},
      {"wide-length", Bytes().u8(1).u8(3).u64(1).str("z").u64(0x70), {"z", std::nullopt, T{T::Hard{0x70}}}},
      {"ordered", Bytes().u8(1).u8(0x04 | 0x10).u64(9).u8(1).u8(1).str("o").u64(0x80), {"o", 9, T{T::Hard{0x80}}}},
      {"soft", Bytes().u8(1).u8(0x08).u8(1).u8(1).str("s").u16(6).str("/a/b").zeros(2),
       {"s", std::nullopt, T{T::Soft{"/a/b"}}}},
      {"external", Bytes().u8(1).u8(0x08).u8(64).u8(1).str("e").u16(12).u8(0).cstr("f.h5").cstr("/x").zeros(3),
       {"e", std::nullopt, T{T::External{"f.h5", "/x"}}}},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    ByteCursor cur(c.body.bytes());
    auto r = hdf5::Link::parse(cur, 8, c.body.size());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.link);
    // The spare bytes after a target must be consumed too, not just left out of the string.
    EXPECT_EQ(cur.pos(), c.body.size());
  }
  EXPECT_EQ(parse(6, Bytes().u8(1).u8(0x08).u8(2).u8(1).str("x")).error().message(), "unsupported link type 2");
  EXPECT_EQ(parse(6, Bytes().u8(2).u8(0)).error().message(), "unsupported link message version 2");
  // The name starts at byte 3, after version, flags and a one-byte length.
  EXPECT_EQ(parse(6, Bytes().u8(1).u8(0).u8(4).str("ab")).error().message(),
            "unexpected end of data at offset 3 (need 4 bytes, have 2)");
}

}  // namespace
