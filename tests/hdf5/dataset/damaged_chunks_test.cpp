// Chunked datasets whose index or layout a fuzzer damaged: a chunk dimension of gigabytes around a short
// decoded chunk (read without building the chunk), and chunk listings in which two chunks would write the
// same elements (refused, so that a parallel read cannot depend on the order of its workers).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/base/checksum.h"
#include "hdf5/chunk_index/extensible_array.h"
#include "hdf5/chunk_index/list_chunks.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "hdf5/object/group.h"
#include "hdf5/base/worker_pool.h"
#include "../h5test.h"

namespace {

constexpr const char* kDamagedScript = "hdf5_damaged_chunks.py";

std::shared_ptr<hdf5::Hdf5File> open_damaged_file(const std::string& path) {
  auto f = hdf5::Hdf5File::open(path);
  EXPECT_TRUE(f.ok()) << path << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? f.value() : nullptr;
}

std::optional<hdf5::Dataset> open(const std::shared_ptr<hdf5::Hdf5File>& f, const std::string& path) {
  auto d = hdf5::open_dataset(f, path);
  EXPECT_TRUE(d.ok()) << path << ": " << (d.ok() ? "" : d.error().message());
  if (!d.ok()) return std::nullopt;
  return std::move(d).value();
}

// The most memory this process has held resident so far.
long peak_resident_kib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

common::Selection all(const hdf5::Dataset& d) {
  return common::Selection(d.dataspace().dims.size(), common::AxisSelection::All());
}

// A damaged chunk index refused with `message` wherever it is used: by the listing of `window` and of the
// whole index, and by the sequential and the parallel read of `part` and of the whole dataset.
template <typename T>
void expect_index_refused(const hdf5::Hdf5File& f, const hdf5::Dataset& d, const hdf5::ChunkWindow& window,
                          const common::Selection& part, const std::string& message, hdf5::WorkerPool& pool) {
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  ASSERT_NE(ch, nullptr);
  const hdf5::detail::IndexSource source{*f.storage, f.offset_size(), f.length_size()};
  for (const hdf5::ChunkWindow* w : {&window, static_cast<const hdf5::ChunkWindow*>(nullptr)}) {
    hdf5::detail::ChunkRequest req{d.dataspace().dims, d.element_size(), w};
    auto listed = hdf5::detail::list_chunks(source, d.dataspace(), ch->address, ch->dims, ch->index, req);
    ASSERT_FALSE(listed.ok()) << (w ? "window" : "whole");
    EXPECT_EQ(listed.error().message(), message) << (w ? "window" : "whole");
  }
  for (const auto& sel : {part, all(d)}) {
    auto seq = d.read_slice<T>(sel);
    ASSERT_FALSE(seq.ok());
    EXPECT_EQ(seq.error().message(), message);
    auto par = d.read_slice_parallel<T>(sel, pool);
    ASSERT_FALSE(par.ok());
    EXPECT_EQ(par.error().message(), message);
  }
}

TEST(DamagedChunks, HugeChunkAroundShortDataReadsTheFillWithoutBuildingTheChunk) {
  auto f = open_damaged_file(h5test::fixture(kDamagedScript, "huge_chunk_short.h5"));
  ASSERT_TRUE(f);
  const auto opened = open(f, "/v");
  ASSERT_TRUE(opened);
  hdf5::Dataset d = *opened;
  ASSERT_EQ(d.dataspace().dims, std::vector<uint64_t>{20});
  const long peak_before = peak_resident_kib();
  // Ten stored values, then the fill value the file declares, up to the grown dataspace.
  std::vector<uint64_t> want(20, 7);
  for (uint64_t i = 0; i < 10; ++i) want[i] = i;
  hdf5::WorkerPool pool(2);
  auto seq = d.read_slice<uint64_t>(all(d));
  auto par = d.read_slice_parallel<uint64_t>(all(d), pool);
  // An 8 GiB chunk built and filled would raise the process's peak resident size by gigabytes; the
  // elements alone take nothing.
  EXPECT_LT(peak_resident_kib() - peak_before, 512L * 1024) << "KiB more at the peak";
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  ASSERT_TRUE(par.ok()) << par.error().message();
  EXPECT_EQ(seq.value().values(), want);
  EXPECT_EQ(par.value().values(), want);
  // A strided selection takes the element-by-element copy: every other element, fill included.
  common::Selection strided{common::AxisSelection::Slice(1, 20, 2)};
  auto odd = d.read_slice<uint64_t>(strided);
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  std::vector<uint64_t> want_odd;
  for (size_t i = 1; i < 20; i += 2) want_odd.push_back(want[i]);
  EXPECT_EQ(odd.value().values(), want_odd);
}

struct Refusal {
  std::string path;
  std::string dataset;
  std::string message;
};

TEST(DamagedChunks, ChunksThatWouldWriteTheSameElementsAreRefused) {
  const std::vector<Refusal> cases = {
      // The fuzzer's file: chunk keys at 0, 3, 6, 9 under a chunk dimension grown to 1409286147.
      {std::string(TOVRA_SOURCE_DIR) + "/fuzz/regressions/hdf5_walk_fuzz/chunks_off_the_grid_overlap.h5", "/u",
       "invalid data: chunk at offset 3 on axis 0 lies off the chunk grid of 1409286147"},
      {h5test::fixture(kDamagedScript, "duplicate_chunk.h5"), "/d", "invalid data: chunk at offset [0] is listed twice"},
  };
  hdf5::WorkerPool pool(2);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = open_damaged_file(c.path);
    ASSERT_TRUE(f);
    const auto opened = open(f, c.dataset);
    ASSERT_TRUE(opened);
    hdf5::Dataset d = *opened;
    auto raw = d.read_raw();
    ASSERT_FALSE(raw.ok());
    // The whole-dataset read names the dataset before the fault.
    EXPECT_EQ(raw.error().message(), c.dataset.substr(1) + ": " + c.message);
    auto seq = d.read_slice<int64_t>(all(d));
    ASSERT_FALSE(seq.ok());
    EXPECT_EQ(seq.error().message(), c.message);
    auto par = d.read_slice_parallel<int64_t>(all(d), pool);
    ASSERT_FALSE(par.ok());
    EXPECT_EQ(par.error().message(), c.message);
  }
}

// The fuzzer's files: datasets whose damaged datatype gives elements of no bytes, read whole through an
// empty chunk, and strided reads with nothing to copy. No copy may hand a null address to memcpy (a fault
// the sanitizer build reports), and the sequential and parallel reads agree.
TEST(DamagedChunks, CopiesOfNothingMoveNothing) {
  hdf5::WorkerPool pool(2);
  for (const char* name : {"raw_read_empty_chunk_null_copy.h5", "strided_read_empty_copy.h5"}) {
    SCOPED_TRACE(name);
    auto f = open_damaged_file(std::string(TOVRA_SOURCE_DIR) + "/fuzz/regressions/hdf5_walk_fuzz/" + name);
    ASSERT_TRUE(f);
    auto root = hdf5::group_children(hdf5::root_group(f));
    ASSERT_TRUE(root.ok()) << root.error().message();
    ASSERT_FALSE(root.value().datasets.empty());
    int empty = 0;
    for (const hdf5::Dataset& d : root.value().datasets) {
      SCOPED_TRACE(d.path());
      auto raw = d.read_raw();
      if (d.element_size() == 0) {
        ++empty;
        if (raw.ok()) {
          EXPECT_TRUE(raw.value().empty());
        }
      }
      auto seq = d.read_slice<double>(all(d));
      auto par = d.read_slice_parallel<double>(all(d), pool);
      ASSERT_EQ(seq.ok(), par.ok());
      if (seq.ok()) {
        EXPECT_EQ(seq.value().values().size(), par.value().values().size());
      } else {
        EXPECT_EQ(seq.error().message(), par.error().message());
      }
      // The element-by-element copy of a strided selection: its outcome is the file's, its copies the fault's.
      common::Selection every_other(d.dataspace().dims.size(),
                                    common::AxisSelection::Slice(0, common::AxisSelection::kToEnd, 2));
      (void)d.read_slice<double>(every_other);
    }
    if (std::string(name) == "raw_read_empty_chunk_null_copy.h5") {
      EXPECT_GE(empty, 1);
    }
  }
}

// The library's implicit index (early allocation, no filter: every chunk back to back from the index
// address), its dataset's layout given another index address and its header's checksum made good again.
std::string implicit_with_index_address(uint64_t index_address) {
  const std::string source = h5test::fixture("hdf5_dataset_fixtures.py", "lowlevel.h5");
  auto f = open_damaged_file(source);
  if (!f) return "";
  const auto opened = open(f, "/implicit");
  if (!opened) return "";
  const hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  EXPECT_TRUE(ch && ch->index.type() == hdf5::ChunkIndexKind::Type::Implicit);
  if (!ch) return "";
  auto b = h5test::read_bytes(source);
  const size_t at = d.address();
  EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + 4), "OHDR");
  const uint8_t flags = b[at + 5];
  size_t p = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const unsigned w = 1u << (flags & 3);
  const size_t size0 = h5test::load_le(b, at + p, w);
  p += w;
  // The layout's index type (2, implicit) and its address, found in chunk 0 of the header.
  std::vector<uint8_t> old_field{2};
  for (unsigned i = 0; i < 8; ++i) old_field.push_back(static_cast<uint8_t>(ch->address >> (8 * i)));
  const auto begin = b.begin() + at + p, end = begin + size0;
  const auto hit = std::search(begin, end, old_field.begin(), old_field.end());
  EXPECT_NE(hit, end);
  if (hit == end) return "";
  for (unsigned i = 0; i < 8; ++i) hit[1 + i] = static_cast<uint8_t>(index_address >> (8 * i));
  const uint32_t sum = hdf5::lookup3_hash(b.data() + at, p + size0);
  for (unsigned i = 0; i < 4; ++i) b[at + p + size0 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return h5test::write_bytes("implicit_address_" + std::to_string(index_address) + ".h5", b);
}

// An implicit index places chunk k at the index address plus k chunk sizes. A damaged address near the top
// of the address range would carry that sum round to the start of the file, where chunk (1, 1) would read
// the superblock as values; the sum is refused, for every read that lists the chunk.
TEST(DamagedChunks, ImplicitChunkAddressThatOverflowsIsRefused) {
  // 4 x 5 chunks of 4 bytes: 80 bytes each; chunk (1, 1) is chunk 4 of the 3 x 3 grid.
  const std::string path = implicit_with_index_address(UINT64_MAX - 4 * 80 + 1);
  ASSERT_FALSE(path.empty());
  auto f = open_damaged_file(path);
  ASSERT_TRUE(f);
  const auto opened = open(f, "/implicit");
  ASSERT_TRUE(opened);
  hdf5::Dataset d = *opened;
  const std::string want = "invalid data: implicit chunk address exceeds platform usize capacity";
  hdf5::WorkerPool pool(2);
  const common::Selection chunk_11{common::AxisSelection::Slice(4, 8), common::AxisSelection::Slice(5, 10)};
  for (const auto& sel : {chunk_11, all(d)}) {
    auto seq = d.read_slice<int32_t>(sel);
    ASSERT_FALSE(seq.ok());
    EXPECT_EQ(seq.error().message(), want);
    auto par = d.read_slice_parallel<int32_t>(sel, pool);
    ASSERT_FALSE(par.ok());
    EXPECT_EQ(par.error().message(), want);
  }
  auto raw = d.read_raw();
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "implicit: " + want);
}

// The chunk size itself, the product of the chunk dimensions and the element size, is checked as well.
TEST(DamagedChunks, ImplicitChunkSizeThatOverflowsIsRefused) {
  auto f = open_damaged_file(h5test::fixture("hdf5_dataset_fixtures.py", "lowlevel.h5"));
  ASSERT_TRUE(f);
  const auto opened = open(f, "/implicit");
  ASSERT_TRUE(opened);
  const hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  ASSERT_NE(ch, nullptr);
  hdf5::detail::ChunkRequest req{d.dataspace().dims, d.element_size(), nullptr};
  const struct {
    std::vector<uint32_t> chunk;
    std::string message;
  } cases[] = {
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, "invalid data: implicit chunk element count exceeds platform usize capacity"},
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 1}, "invalid data: implicit chunk byte size exceeds platform usize capacity"},
  };
  for (const auto& c : cases) {
    const hdf5::detail::IndexSource source{*f->storage, f->offset_size(), f->length_size()};
    auto got = hdf5::detail::list_chunks(source, d.dataspace(), ch->address, c.chunk, ch->index, req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace

namespace {

// The library's fixed array index of /fixed (5 x 5 chunks of 10 x 12, deflated) in a copy of latest.h5,
// its header given another page size, entry count or data block address and its checksum made good again.
struct FixedArrayPatch {
  std::optional<uint8_t> page_bits;
  std::optional<uint64_t> max_entries;
  std::optional<uint64_t> data_block_address;
};

std::string fixed_array_patched(const std::string& name, const FixedArrayPatch& patch) {
  const std::string source = h5test::fixture("hdf5_dataset_fixtures.py", "latest.h5");
  auto f = open_damaged_file(source);
  if (!f) return "";
  const auto opened = open(f, "/fixed");
  if (!opened) return "";
  const hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  EXPECT_TRUE(ch && ch->index.type() == hdf5::ChunkIndexKind::Type::FixedArray);
  if (!ch) return "";
  auto b = h5test::read_bytes(source);
  // "FAHD", version, client id, entry size, page bits, the entry count (length size), the data block
  // address (offset size), the checksum.
  const size_t at = ch->address, L = f->length_size(), O = f->offset_size();
  EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + 4), "FAHD");
  auto put = [&](size_t pos, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[pos + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (patch.page_bits) b[at + 7] = *patch.page_bits;
  if (patch.max_entries) put(at + 8, *patch.max_entries, L);
  if (patch.data_block_address) put(at + 8 + L, *patch.data_block_address, O);
  put(at + 8 + L + O, hdf5::lookup3_hash(b.data() + at, 8 + L + O), 4);
  return h5test::write_bytes(name, b);
}

// A fixed array's entry k lies at the data block's address plus the block's prefix, the pages before its
// own and k's place in its page. A damaged header could carry those sums and products round: pages of 2^62
// entries of 8 bytes or more are 2^65 bytes long, and a data block address near the top of the range
// passes the end of the address space. Both are refused with the reader's overflow text, by the listing of
// a window and of the whole index and by every read that lists them.
TEST(DamagedChunks, FixedArrayBlockArithmeticThatOverflowsIsRefused) {
  const struct {
    std::string name;
    FixedArrayPatch patch;
    std::string message;
  } cases[] = {
      {"fixed_address_top.h5", {std::nullopt, std::nullopt, UINT64_MAX - 8},
       "invalid data: fixed array data block address exceeds platform usize capacity"},
      {"fixed_pages_2_62.h5", {62, (uint64_t{1} << 62) + 1, std::nullopt},
       "invalid data: fixed array data block size exceeds platform usize capacity"},
  };
  hdf5::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixed_array_patched(c.name, c.patch);
    ASSERT_FALSE(path.empty());
    auto f = open_damaged_file(path);
    ASSERT_TRUE(f);
    const auto opened = open(f, "/fixed");
    ASSERT_TRUE(opened);
    hdf5::Dataset d = *opened;
    const common::Selection part{common::AxisSelection::Slice(10, 30), common::AxisSelection::Slice(12, 48)};
    expect_index_refused<double>(*f, d, hdf5::ChunkWindow{{1, 1}, {2, 3}}, part, c.message, pool);
  }
}

}  // namespace

namespace {

// The library's extensible array index of /earray_many (6000 chunks of one u8 along an unlimited axis) in a
// copy of latest.h5, or of another array: its header given another maximum index set, index block address,
// minimum data block elements or page bits, its checksum made good again, or addresses of its index block
// replaced (slots count the data block addresses first, then the secondary block addresses; that block's
// checksum is not verified).
struct ExtensibleArrayPatch {
  std::optional<uint64_t> max_index_set = std::nullopt;
  std::optional<uint64_t> index_block_address = std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> index_block_slots = {};  // slot, address
  std::optional<uint8_t> min_elements = std::nullopt;
  std::optional<uint8_t> page_bits = std::nullopt;
  std::string file = "latest.h5";
  std::string dataset = "/earray_many";
};

std::string extensible_array_patched(const std::string& name, const ExtensibleArrayPatch& patch) {
  const std::string source = h5test::fixture("hdf5_dataset_fixtures.py", patch.file);
  auto f = open_damaged_file(source);
  if (!f) return "";
  const auto opened = open(f, patch.dataset);
  if (!opened) return "";
  const hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  EXPECT_TRUE(ch && ch->index.type() == hdf5::ChunkIndexKind::Type::ExtensibleArray);
  if (!ch) return "";
  auto b = h5test::read_bytes(source);
  // "EAHD", version, client id, E, B, I, D, Q, G, six lengths (the fifth the maximum index set), the index
  // block address, the checksum.
  const size_t at = ch->address, L = f->length_size(), O = f->offset_size();
  EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + 4), "EAHD");
  const size_t E = b[at + 6], I = b[at + 8];
  const size_t ib = h5test::load_le(b, at + 12 + 6 * L, O);
  EXPECT_EQ(std::string(b.begin() + ib, b.begin() + ib + 4), "EAIB");
  auto put = [&](size_t pos, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
  };
  for (const auto& [slot, address] : patch.index_block_slots) put(ib + 6 + O + I * E + slot * O, address, O);
  if (patch.max_index_set) put(at + 12 + 4 * L, *patch.max_index_set, L);
  if (patch.index_block_address) put(at + 12 + 6 * L, *patch.index_block_address, O);
  if (patch.min_elements) put(at + 9, *patch.min_elements, 1);
  if (patch.page_bits) put(at + 11, *patch.page_bits, 1);
  put(at + 12 + 6 * L + O, hdf5::lookup3_hash(b.data() + at, 12 + 6 * L + O), 4);
  return h5test::write_bytes(name, b);
}

hdf5::detail::IndexSource index_source(const hdf5::Hdf5File& f) {
  return hdf5::detail::IndexSource{*f.storage, f.offset_size(), f.length_size()};
}

// An extensible array's blocks are found at addresses the file gives, and their pages and elements at
// offsets from them. An address near the top of the range would carry those sums past the end of the
// address space; each is refused by name (the index block, a data block addressed from it, a secondary
// block), by the listing of a window and of the whole index and by every read that lists them.
TEST(DamagedChunks, ExtensibleArrayBlockAddressThatOverflowsIsRefused) {
  constexpr uint64_t kTop = UINT64_MAX - 8;
  const struct {
    std::string name;
    ExtensibleArrayPatch patch;
    std::string message;
  } cases[] = {
      {"earray_index_block_top.h5", {std::nullopt, kTop, {}},
       "invalid data: extensible array index block address exceeds platform usize capacity"},
      // super block 0's one data block: elements 4 to 19
      {"earray_data_block_top.h5", {std::nullopt, std::nullopt, {{0, kTop}}},
       "invalid data: extensible array data block address exceeds platform usize capacity"},
      // super block 4, the first with a secondary block (slot 6 after 2 * (4 - 1) data block addresses):
      // elements 244 to 499
      {"earray_secondary_block_top.h5", {std::nullopt, std::nullopt, {{6, kTop}}},
       "invalid data: extensible array secondary block address exceeds platform usize capacity"},
  };
  hdf5::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = extensible_array_patched(c.name, c.patch);
    ASSERT_FALSE(path.empty());
    auto f = open_damaged_file(path);
    ASSERT_TRUE(f);
    const auto opened = open(f, "/earray_many");
    ASSERT_TRUE(opened);
    hdf5::Dataset d = *opened;
    const common::Selection part{common::AxisSelection::Slice(0, 301)};
    expect_index_refused<double>(*f, d, hdf5::ChunkWindow{{0}, {300}}, part, c.message, pool);
  }
}

// A paged data block is whole pages: a header whose minimum data block elements D makes some block of its
// table (D * 2^ceil(s/2) elements) longer than a page but not a whole number of them is refused, by the
// listing of a window and of the whole index and by every read, before any block is read. Here D = 24
// with pages of 16 makes the first data block one and a half pages; in the paged array (pages of 1024)
// the first such block is in super block 11, of 1536 elements.
TEST(DamagedChunks, ExtensibleArrayBlockOfPartPagesIsRefused) {
  const struct {
    std::string name;
    ExtensibleArrayPatch patch;
    std::string message;
  } cases[] = {
      {"earray_part_page_first.h5", {.min_elements = 24, .page_bits = 4},
       "invalid data: extensible array data block of 24 elements is not a whole number of pages of 16"},
      {"earray_part_page_later.h5", {.min_elements = 24, .file = "earray_paged.h5", .dataset = "/v"},
       "invalid data: extensible array data block of 1536 elements is not a whole number of pages of 1024"},
  };
  hdf5::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = extensible_array_patched(c.name, c.patch);
    ASSERT_FALSE(path.empty());
    auto f = open_damaged_file(path);
    ASSERT_TRUE(f);
    const auto opened = open(f, c.patch.dataset);
    ASSERT_TRUE(opened);
    hdf5::Dataset d = *opened;
    const common::Selection part{common::AxisSelection::Slice(0, 301)};
    expect_index_refused<uint8_t>(*f, d, hdf5::ChunkWindow{{0}, {300}}, part, c.message, pool);
  }
}

// The paged array the reads of the dataset fixtures compare with the library is the one meant: pages of
// 2^10 elements, and data blocks in its super block table that are paged.
TEST(DamagedChunks, ExtensibleArrayFixtureIsPaged) {
  auto f = open_damaged_file(h5test::fixture("hdf5_dataset_fixtures.py", "earray_paged.h5"));
  ASSERT_TRUE(f);
  const auto opened = open(f, "/v");
  ASSERT_TRUE(opened);
  const hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  ASSERT_NE(ch, nullptr);
  auto h = hdf5::detail::read_extensible_array_header(index_source(*f), ch->address);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->page_bits, 10);
  const auto table = hdf5::detail::extensible_array_super_blocks(*h);
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const hdf5::detail::SuperBlockInfo& s) {
    return hdf5::detail::array_is_paged(h->page_bits, s.block_elements);
  }));
  // Its chunks are listed alike as a whole and for a window of every chunk: the written ones, in order,
  // at the addresses the library gives for those it was asked about.
  const hdf5::ChunkWindow every{{0}, {d.dataspace().dims[0] - 1}};
  auto list = [&](const hdf5::ChunkWindow* w) {
    hdf5::detail::ChunkRequest req{d.dataspace().dims, d.element_size(), w};
    return hdf5::detail::list_chunks(index_source(*f), d.dataspace(), ch->address, ch->dims, ch->index, req);
  };
  auto whole = list(nullptr);
  auto window = list(&every);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_TRUE(window.ok()) << window.error().message();
  const auto& listed = whole.value();
  EXPECT_EQ(listed, window.value());
  std::vector<uint64_t> written, got;
  for (uint64_t c = 0; c < 140000; ++c) {
    if (c < 131000 || c >= 133000) written.push_back(c);
  }
  for (const auto& loc : listed) got.push_back(loc.offsets.at(0));
  EXPECT_EQ(got, written);
  std::ifstream in(h5test::fixture("hdf5_dataset_fixtures.py", "earray_paged_chunks.txt"));
  uint64_t coord, address;
  size_t checked = 0;
  while (in >> coord >> address) {
    const auto it = std::lower_bound(got.begin(), got.end(), coord);
    ASSERT_TRUE(it != got.end() && *it == coord) << coord;
    EXPECT_EQ(listed[it - got.begin()].address, address) << coord;
    ++checked;
  }
  EXPECT_EQ(checked, 7u);
}

// A maximum index set of 2^64 - 1 stretches the super block table to super block 60, whose 2^30 data
// blocks of 2^34 elements hold 2^64 elements from element 2^64 - 12 on; their count does not fit in 64
// bits. Element 2^64 - 4 (of a grid that long) still lies in that super block: it is looked up through
// its secondary block, the 57th address the index block would hold (this file's index block has fewer,
// so the slot lies in the bytes after it), here one near the top of the range, which is refused. A count
// that wrapped to 0 would pass over the super block and call the chunk never written.
TEST(DamagedChunks, ExtensibleArraySuperBlockBeyondSixtyFourBitsIsStillSearched) {
  const std::string path =
      extensible_array_patched("earray_super_block_2_64.h5", {UINT64_MAX, std::nullopt, {{6 + 56, UINT64_MAX - 8}}});
  ASSERT_FALSE(path.empty());
  auto f = open_damaged_file(path);
  ASSERT_TRUE(f);
  const auto opened = open(f, "/earray_many");
  ASSERT_TRUE(opened);
  hdf5::Dataset d = *opened;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  ASSERT_NE(ch, nullptr);
  const hdf5::ChunkWindow window{{UINT64_MAX - 3}, {UINT64_MAX - 3}};
  hdf5::detail::ChunkRequest req{{UINT64_MAX}, d.element_size(), &window};
  auto listed = hdf5::detail::list_chunks(index_source(*f), d.dataspace(), ch->address, ch->dims, ch->index, req);
  ASSERT_FALSE(listed.ok()) << listed.value().size() << " chunks listed";
  EXPECT_EQ(listed.error().message(),
            "invalid data: extensible array secondary block address exceeds platform usize capacity");
}

}  // namespace
