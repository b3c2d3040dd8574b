// Reads of datasets the HDF5 library wrote, compared value for value with h5py's reading of the same
// selections, and chunk listings compared with the library's get_chunk_info.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/dataset/open.h"
#include "tests/support/hdf5_reads.h"
#include "../h5test.h"

namespace {

using common::AxisSelection;
using hdf5::Dataset;

const std::string kDatasetScript = "hdf5_dataset_fixtures.py";

// A separator at the end adds no empty piece and an empty string gives no pieces at all, because
// getline stops at the end of the stream; a separator at the front does give an empty first piece.
std::vector<std::string> split_path(const std::string& s, char c) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, c)) out.push_back(cur);
  return out;
}

// Axes are split at ';' and their fields at ':'. With "i:3;s:0:10:2" the first axis becomes
// Index(3) and the second Slice(0, 10, 2), since a first field other than "i" is taken as a slice
// and must be followed by start, stop and step. A lone "-" is the selection of no axes, which a
// scalar dataset needs.
common::Selection parse_selection(const std::string& text) {
  common::Selection sel;
  if (text == "-") return sel;
  for (const auto& axis : split_path(text, ';')) {
    auto p = split_path(axis, ':');
    if (p[0] == "i") {
      sel.push_back(AxisSelection::Index(std::stoull(p[1])));
    } else {
      sel.push_back(AxisSelection::Slice(std::stoull(p[1]), std::stoull(p[2]), std::stoull(p[3])));
    }
  }
  return sel;
}

// The fixture manifest sorted by kind of check. Reads name a file of expected bytes, chunk
// listings carry their locations in place, and refusals carry the exact message the read must end
// with.
struct Manifest {
  struct Read {
    std::string file, dataset, type, selection, expected;
    std::vector<uint64_t> shape;
  };
  struct Chunks {
    std::string file, dataset;
    std::vector<hdf5::ChunkLocation> locations;
  };
  struct Fail {
    std::string file, dataset, type, selection, message;
  };
  std::vector<Read> reads;
  std::vector<Chunks> chunks;
  std::vector<Fail> fails;
};

// Parsed at the first call and kept for the whole run, so the references the tests hold stay
// valid. Line order matters: a "shape" line belongs to the last "read" and a "chunk" line to the
// last "chunks", both reached through back(), so neither may come before its owner. Lines with
// other tags are passed over.
const Manifest& manifest() {
  static Manifest m = [] {
    Manifest m;
    std::ifstream in(h5test::fixture(kDatasetScript, "manifest.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string tag;
      ls >> tag;
      if (tag == "read") {
        Manifest::Read r;
        ls >> r.file >> r.dataset >> r.type >> r.selection >> r.expected;
        m.reads.push_back(r);
      } else if (tag == "shape") {
        std::string f, d, t, s, shape;
        ls >> f >> d >> t >> s >> shape;
        // A "-" leaves the shape empty, which is what a read without remaining axes returns.
        if (shape != "-") {
          for (const auto& x : split_path(shape, ',')) m.reads.back().shape.push_back(std::stoull(x));
        }
      } else if (tag == "chunks") {
        Manifest::Chunks c;
        size_t n;
        ls >> c.file >> c.dataset >> n;
        m.chunks.push_back(c);
      } else if (tag == "chunk") {
        std::string offs;
        hdf5::ChunkLocation loc;
        ls >> offs >> loc.address >> loc.size >> loc.filter_mask;
        for (const auto& x : split_path(offs, ',')) loc.offsets.push_back(std::stoull(x));
        m.chunks.back().locations.push_back(loc);
      } else if (tag == "fail") {
        Manifest::Fail f;
        ls >> f.file >> f.dataset >> f.type >> f.selection;
        // The message holds spaces, so it is taken as the rest of the line rather than with >>.
        // That rest still starts with the blank after the selection field, which the erase
        // removes; otherwise the exact comparison of messages would fail.
        std::getline(ls, f.message);
        f.message.erase(0, f.message.find_first_not_of(' '));
        m.fails.push_back(f);
      }
    }
    return m;
  }();
  return m;
}

// Each file is opened once and then shared by the tests of this program, along with its dataset
// cache. What one test has read or listed may therefore already be cached when another opens the
// same dataset, so counts taken from such a handle only mean something relative to an earlier
// count. A failed open leaves the entry null and the next call tries again.
std::shared_ptr<const hdf5::Hdf5File> open_dataset_file(const std::string& name) {
  static std::map<std::string, std::shared_ptr<const hdf5::Hdf5File>> files;
  auto& f = files[name];
  if (!f) {
    auto r = hdf5::Hdf5File::open(h5test::fixture(kDatasetScript, name));
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
    if (r.ok()) f = *r;
  }
  return f;
}

Dataset open_dataset_fixture(const std::string& file, const std::string& dataset) {
  auto f = open_dataset_file(file);
  auto d = hdf5::open_dataset(f, dataset);
  EXPECT_TRUE(d.ok()) << file << "/" << dataset << ": " << (d.ok() ? "" : d.error().message());
  return std::move(d).value();
}

// One read of each kind: sequential, then parallel on pools of 1, 2 and all processors.
template <typename T>
std::vector<hdf5::Result<common::NdArray<T>>> read_all_ways(const Dataset& d, const common::Selection& sel) {
  // Static, so each element type starts its two small pools once instead of once per read.
  static hdf5::WorkerPool one(1), two(2);
  std::vector<hdf5::Result<common::NdArray<T>>> out;
  out.push_back(d.read_slice<T>(sel));
  out.push_back(d.read_slice_parallel<T>(sel, one));
  out.push_back(d.read_slice_parallel<T>(sel, two));
  out.push_back(d.read_slice_parallel<T>(sel, hdf5::WorkerPool::shared()));
  return out;
}

// Compares bytes rather than numbers, so a NaN matches itself and a zero of the wrong sign is
// caught. T must be the type the manifest names, because the expected file holds raw elements of
// that width: 6 values of f32 are 24 bytes.
template <typename T>
void check_read(const Manifest::Read& r) {
  SCOPED_TRACE(r.file + "/" + r.dataset + " [" + r.selection + "] as " + r.type);
  const Dataset d = open_dataset_fixture(r.file, r.dataset);
  const auto want = h5test::read_bytes(h5test::fixture(kDatasetScript, r.expected));
  for (auto& got : read_all_ways<T>(d, parse_selection(r.selection))) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->shape(), r.shape);
    // Asserted, not just expected: the memcmp below reads want.size() bytes from both sides, so
    // the lengths have to agree first.
    ASSERT_EQ(got->size() * sizeof(T), want.size());
    // An empty selection is settled by the size check alone; memcmp is not called, since data() of
    // an empty vector may be null.
    EXPECT_TRUE(want.empty() || std::memcmp(got->data(), want.data(), want.size()) == 0);
  }
}

TEST(DatasetRead, EveryLayoutAndIndexMatchesTheLibrary) {
  const auto& m = manifest();
  // A manifest that failed to open would give no reads, and the loop would then pass without
  // checking anything.
  ASSERT_GT(m.reads.size(), 100u);
  for (const auto& r : m.reads) {
    // The type name from the manifest picks the template instance; a name not listed here is read
    // as double.
    if (r.type == "u8") check_read<uint8_t>(r);
    else if (r.type == "i8") check_read<int8_t>(r);
    else if (r.type == "u16") check_read<uint16_t>(r);
    else if (r.type == "i16") check_read<int16_t>(r);
    else if (r.type == "u32") check_read<uint32_t>(r);
    else if (r.type == "i32") check_read<int32_t>(r);
    else if (r.type == "u64") check_read<uint64_t>(r);
    else if (r.type == "i64") check_read<int64_t>(r);
    else if (r.type == "f32") check_read<float>(r);
    else check_read<double>(r);
  }
}

// The read widened to f64 gives the library's values, static_cast, wherever it gives anything, and fails
// where the typed read fails, with its message. Returns whether it gave values.
template <typename T>
bool check_widened_read(const Manifest::Read& r) {
  SCOPED_TRACE(r.file + "/" + r.dataset + " [" + r.selection + "] widened from " + r.type);
  static hdf5::WorkerPool two(2);
  const Dataset d = open_dataset_fixture(r.file, r.dataset);
  const auto sel = parse_selection(r.selection);
  // The result has two layers: an error, or a success that may still hold no array. Only the
  // second layer being filled counts as a widened read.
  const auto wide = tovra_test::read_slice_parallel_as_f64<T>(d, sel, two);
  if (!wide.ok()) {
    // The same selection read without widening has to fail too, and with the same text, so that a
    // caller sees one error whichever way it reads.
    const auto typed = d.read_slice_parallel<T>(sel, two);
    EXPECT_FALSE(typed.ok());
    if (!typed.ok()) {
      EXPECT_EQ(wide.error().message(), typed.error().message());
    }
    return false;
  }
  // A success without an array means this read was not widened. There is nothing to compare, and
  // false keeps it out of the caller's count.
  if (!*wide) return false;
  const auto want = h5test::read_bytes(h5test::fixture(kDatasetScript, r.expected));
  const auto& got = **wide;
  EXPECT_EQ(got.shape(), r.shape);
  EXPECT_EQ(got.size() * sizeof(T), want.size());
  // The mismatch is already recorded above; leaving here keeps the loop from running past the end
  // of the expected bytes.
  if (got.size() * sizeof(T) != want.size()) return true;
  for (size_t i = 0; i < got.size(); ++i) {
    T v;
    // The expected values are a plain byte buffer with no promise of alignment for T, so each one
    // is copied out before it is converted.
    std::memcpy(&v, want.data() + i * sizeof(T), sizeof(T));
    const double w = static_cast<double>(v);  // bit for bit, so that a NaN matches itself
    if (std::memcmp(&got.values()[i], &w, sizeof w) != 0) {
      ADD_FAILURE() << "value " << i << ": " << got.values()[i] << " for " << w;
      // The first wrong value is enough; without the break a misplaced row would report every
      // element after it.
      break;
    }
  }
  return true;
}

// Chunked reads of native types are widened whatever their steps: in the row copy where every step is 1,
// from the typed read of the same plan otherwise.
TEST(DatasetRead, WidenedReadsMatchTheLibrary) {
  // Reads that were not widened are skipped silently, so these two counters are what shows that
  // the widening was reached, both with and without steps.
  size_t widened = 0, widened_with_steps = 0;
  for (const auto& r : manifest().reads) {
    bool got;
    if (r.type == "u8") got = check_widened_read<uint8_t>(r);
    else if (r.type == "i8") got = check_widened_read<int8_t>(r);
    else if (r.type == "u16") got = check_widened_read<uint16_t>(r);
    else if (r.type == "i16") got = check_widened_read<int16_t>(r);
    else if (r.type == "u32") got = check_widened_read<uint32_t>(r);
    else if (r.type == "i32") got = check_widened_read<int32_t>(r);
    else if (r.type == "u64") got = check_widened_read<uint64_t>(r);
    else if (r.type == "i64") got = check_widened_read<int64_t>(r);
    else if (r.type == "f32") got = check_widened_read<float>(r);
    else got = check_widened_read<double>(r);
    if (!got) continue;
    ++widened;
    for (const auto& a : parse_selection(r.selection)) {
      if (a.kind == AxisSelection::Kind::Slice && a.step > 1) {
        ++widened_with_steps;
        // Counts the read once even when several of its axes have a step above 1.
        break;
      }
    }
  }
  EXPECT_GT(widened, 20u);
  EXPECT_GT(widened_with_steps, 0u);
}

// Checks a dataset's chunk listing in three stages: the whole listing against the library's, a
// window against the same listing filtered by hand, and repeated calls against the lists already
// kept. The later stages lean on the first, since the whole listing made there is what the window
// is looked up in.
TEST(DatasetRead, ChunkLocationsMatchTheLibrary) {
  const auto& m = manifest();
  ASSERT_GT(m.chunks.size(), 10u);
  for (const auto& c : m.chunks) {
    SCOPED_TRACE(c.file + "/" + c.dataset);
    const Dataset d = open_dataset_fixture(c.file, c.dataset);
    const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
    ASSERT_NE(ch, nullptr);
    auto got = hdf5::detail::chunk_locations(d, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto want = c.locations;
    // HDF5 1.10's get_chunk_info reports the offsets of an extensible array whose unlimited axis is not
    // the first in the array's own axis order (offsets beyond the dimensions show it); its addresses are
    // right, and the value comparisons above place every chunk. Such listings are compared by address.
    bool library_offsets = true;
    // One offset at or past its dimension, such as 12 on an axis of 10, switches the whole listing
    // to comparison by address.
    for (const auto& l : want) {
      for (size_t i = 0; i < l.offsets.size(); ++i) library_offsets &= l.offsets[i] < d.dataspace().dims[i];
    }
    // Both lists are sorted by the same key before they are paired by position, because the two
    // sides need not list chunks in the same order. The key must be a field that can be relied on
    // in both, hence the switch.
    auto key = [&](const hdf5::ChunkLocation& a, const hdf5::ChunkLocation& b) {
      return library_offsets ? a.offsets < b.offsets : a.address < b.address;
    };
    std::sort(want.begin(), want.end(), key);
    std::vector<hdf5::ChunkLocation> have(got->begin(), got->end());
    std::sort(have.begin(), have.end(), key);
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      if (library_offsets) {
        EXPECT_EQ(have[i].offsets, want[i].offsets);
      }
      EXPECT_EQ(have[i].address, want[i].address);
      EXPECT_EQ(have[i].filter_mask, want[i].filter_mask);
      // unfiltered chunks are listed with size 0 by the array and B-tree v2 indexes: read whole
      if (have[i].size != 0) {
        EXPECT_EQ(have[i].size, want[i].size);
      }
    }
    // a window lists the same chunks as the whole listing restricted to it
    if (!d.dataspace().dims.empty() && d.dataspace().dims[0] > 0) {
      hdf5::ChunkWindow w;
      for (size_t i = 0; i < d.dataspace().dims.size(); ++i) {
        // Chunks along the axis, rounded up so that a partial last chunk counts. A dimension of 30
        // with chunks of 4 gives (30 + 3) / 4 = 8, and the window then runs from 8 / 3 = 2 to 8 -
        // 1 - 2 = 5, both ends included, leaving chunks out on either side.
        const uint64_t n = (d.dataspace().dims[i] + ch->dims[i] - 1) / ch->dims[i];
        w.first.push_back(n / 3);
        w.last.push_back(n - 1 - n / 4 >= n / 3 ? n - 1 - n / 4 : n / 3);
      }
      // listed by the index (a copy of the dataset that has listed nothing yet) and looked up in the whole
      // listing made above, both in the index's own order
      const hdf5::Dataset fresh = hdf5::detail::DatasetInside::make(
          std::make_shared<const hdf5::detail::DatasetRecord>(hdf5::detail::DatasetRecord{
              hdf5::detail::description(d), std::make_shared<hdf5::detail::DatasetCaches>()}),
          hdf5::detail::DatasetInside::file_handle(d));
      auto by_index = hdf5::detail::chunk_locations(fresh, &w);
      ASSERT_TRUE(by_index.ok()) << by_index.error().message();
      // The copy starts with empty caches, so exactly one walk of the index shows that the window
      // was listed from the file and not from an earlier listing.
      EXPECT_EQ(hdf5::detail::caches(fresh).location_cache.walks(), 1u);
      // Taken just before the windowed call and compared after it: the handle already holds the
      // whole listing, so the window must be answered without another walk. The absolute number
      // depends on what ran earlier.
      const uint64_t walks = hdf5::detail::caches(d).location_cache.walks();
      auto windowed = hdf5::detail::chunk_locations(d, &w);
      ASSERT_TRUE(windowed.ok()) << windowed.error().message();
      EXPECT_EQ(hdf5::detail::caches(d).location_cache.walks(), walks);
      // Compared unsorted on purpose, so that a difference in order between the two ways of
      // listing a window shows up.
      EXPECT_EQ(std::vector<hdf5::ChunkLocation>(windowed->begin(), windowed->end()),
                std::vector<hdf5::ChunkLocation>(by_index->begin(), by_index->end()));
      std::vector<hdf5::ChunkLocation> expected;
      // For this index the listing is expected whole, without filtering by the window.
      if (ch->index.type() == hdf5::ChunkIndexKind::Type::SingleChunk) {
        expected = have;
      } else {
        for (const auto& l : have) {
          bool in = true;
          for (size_t i = 0; i < w.first.size(); ++i) {
            // The offset divided by the chunk's extent is the chunk's position on that axis:
            // offset 12 with chunks of 4 is chunk 3, inside a window of 2 to 5. A chunk is kept
            // only if this holds on each axis.
            const uint64_t c0 = l.offsets[i] / ch->dims[i];
            in &= c0 >= w.first[i] && c0 <= w.last[i];
          }
          if (in) expected.push_back(l);
        }
      }
      auto by_offsets = [](const hdf5::ChunkLocation& a, const hdf5::ChunkLocation& b) {
        return a.offsets < b.offsets;
      };
      // The filtered list may be in address order and the window is in index order, so both are
      // brought to offset order before they are compared.
      std::sort(expected.begin(), expected.end(), by_offsets);
      std::vector<hdf5::ChunkLocation> wl(windowed->begin(), windowed->end());
      std::sort(wl.begin(), wl.end(), by_offsets);
      EXPECT_EQ(wl, expected);
      // a window listed again, and the whole dataset listed again, hand out the lists kept the first time
      auto again = hdf5::detail::chunk_locations(d, &w);
      ASSERT_TRUE(again.ok());
      // Tests that the very same list is handed out, not merely an equal one, which a second walk
      // would also produce.
      EXPECT_TRUE(again->same_list(*windowed));
      auto whole = hdf5::detail::chunk_locations(d, nullptr);
      ASSERT_TRUE(whole.ok());
      EXPECT_TRUE(whole->same_list(*got));
    }
  }
}

// Each refused selection is read sequentially and on the three pools, and all four must end in the
// manifest's message word for word. A read that succeeds is noted as "ok", so it fails the
// comparison with a readable text.
TEST(DatasetRead, RefusalsAreTheLibraryOfErrors) {
  const auto& m = manifest();
  ASSERT_GE(m.fails.size(), 3u);
  for (const auto& f : m.fails) {
    SCOPED_TRACE(f.file + "/" + f.dataset);
    const Dataset d = open_dataset_fixture(f.file, f.dataset);
    const auto sel = parse_selection(f.selection);
    std::vector<std::string> messages;
    if (f.type == "i32") {
      for (auto& r : read_all_ways<int32_t>(d, sel)) messages.push_back(r.ok() ? "ok" : r.error().message());
    } else {
      for (auto& r : read_all_ways<double>(d, sel)) messages.push_back(r.ok() ? "ok" : r.error().message());
    }
    for (const auto& msg : messages) EXPECT_EQ(msg, f.message);
  }
}

// Guards the other tests: if the fixture writer picked a different index for one of these
// datasets, the value comparisons would still pass while that index kind went unread.
TEST(DatasetRead, IndexKindsAreTheOnesTheFixturesMeanToCover) {
  using T = hdf5::ChunkIndexKind::Type;
  const std::vector<std::tuple<std::string, std::string, T>> cases = {
      {"earliest.h5", "btree1_f32", T::BTreeV1},       {"latest.h5", "single", T::SingleChunk},
      {"latest.h5", "fixed_paged", T::FixedArray},     {"latest.h5", "fixed_maxdims", T::FixedArray},
      {"latest.h5", "earray_notfirst", T::ExtensibleArray}, {"latest.h5", "earray_many", T::ExtensibleArray},
      {"latest.h5", "btree2_filtered", T::BTreeV2},    {"lowlevel.h5", "implicit", T::Implicit},
  };
  for (const auto& [file, name, kind] : cases) {
    const Dataset d = open_dataset_fixture(file, name);
    const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
    ASSERT_NE(ch, nullptr) << name;
    EXPECT_EQ(ch->index.type(), kind) << name;
  }
}

TEST(DatasetRead, UnfilteredEdgeChunksAreReadWithoutThePipeline) {
  const Dataset d = open_dataset_fixture("edge.h5", "edge");
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  ASSERT_NE(ch, nullptr);
  // Bit 0 of the layout flags marks partial edge chunks as stored unfiltered. Without it the read
  // below would not reach the case this test is for.
  EXPECT_EQ(ch->flags & 1, 1);
  auto v = d.read_slice<int32_t>({AxisSelection::All(), AxisSelection::All()});
  ASSERT_TRUE(v.ok()) << v.error().message();
  for (int i = 0; i < 10; ++i) {
    // Each value follows from its position, so a misplaced chunk shows: row 2, column 3 is element
    // 25 and must be 2000 + 21 - 3 = 2018.
    for (int j = 0; j < 11; ++j) EXPECT_EQ((*v)[i * 11 + j], i * 1000 + j * 7 - 3);
  }
}

TEST(DatasetRead, RawReadMatchesTypedReadAndIsCachedWhenComplete) {
  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"earliest.h5", "btree1_part"}, {"latest.h5", "fixed_paged_part"}, {"latest.h5", "earray_notfirst"},
           {"earliest.h5", "contiguous_unwritten"}, {"lowlevel.h5", "compact"}, {"lowlevel.h5", "scalar"}}) {
    SCOPED_TRACE(name);
    const Dataset d = open_dataset_fixture(file, name);
    auto raw = d.read_raw();
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    common::Selection all(d.dataspace().dims.size(), AxisSelection::All());
    auto bytes = d.read_slice<uint8_t>(all);
    // A read as uint8_t gives the stored bytes only when elements are one byte wide; for wider
    // elements this comparison is left out and only the repeated raw read is checked.
    if (d.element_size() == 1) {
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*raw, bytes->values());
    }
    auto again = d.read_raw();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*raw, *again);
  }
  const Dataset full = open_dataset_fixture("earliest.h5", "btree1_f32");
  ASSERT_TRUE(full.read_raw().ok());
  EXPECT_NE(hdf5::detail::caches(full).raw_bytes.get(), nullptr);  // every chunk stored: assembled once and kept
  const Dataset part = open_dataset_fixture("earliest.h5", "btree1_part");
  ASSERT_TRUE(part.read_raw().ok());
  EXPECT_EQ(hdf5::detail::caches(part).raw_bytes.get(), nullptr);  // missing chunks: never kept
}

// Spellings of one path, with or without extra slashes, must lead to the same cache object, which
// is why addresses are compared and not contents.
TEST(DatasetOpen, PathsShareOneCacheEntryAndMissingNamesFail) {
  auto f = open_dataset_file("latest.h5");
  auto a = hdf5::open_dataset(f, "fixed");
  auto b = hdf5::open_dataset(f, "//fixed/");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(&hdf5::detail::caches(*a), &hdf5::detail::caches(*b));
  auto missing = hdf5::open_dataset(f, "/nothere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "/nothere: dataset not found: nothere");
}

}  // namespace

namespace {

// The reduced-precision fixtures are what they mean to be: integers whose value does not fill the
// container, stored as they are in one file and N-bit packed in the other; the reads above compare them.
TEST(DatasetRead, ReducedPrecisionIntegersAreTheFixturesMeant) {
  // Counts reads, not datasets: a dataset read with several selections is counted once for each of
  // them.
  size_t plain = 0, packed = 0;
  for (const auto& r : manifest().reads) {
    if (r.file != "precision.h5" && r.file != "precision_nbit.h5") continue;
    SCOPED_TRACE(r.file + "/" + r.dataset);
    const Dataset d = open_dataset_fixture(r.file, r.dataset);
    const auto* f = d.datatype().as<hdf5::Datatype::FixedPoint>();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->full_width());
    // A dataset may have no pipeline at all, so that is tested before its filters are searched.
    // Filter id 5 is HDF5's N-bit filter.
    const bool nbit = hdf5::detail::description(d).pipeline && std::any_of(hdf5::detail::description(d).pipeline->begin(), hdf5::detail::description(d).pipeline->end(),
                                                [](const hdf5::FilterDescriptor& x) { return x.id == 5; });
    EXPECT_EQ(nbit, r.file == "precision_nbit.h5");
    ++(nbit ? packed : plain);
  }
  EXPECT_GE(plain, 30u * 6);
  // Equal counts show that the packed file is read as often as the plain one.
  EXPECT_EQ(packed, plain);
}

}  // namespace
