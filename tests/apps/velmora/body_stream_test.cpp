// The body compressed as a stream, part by part, against compress2 of the whole body from the same library:
// equal byte for byte however the body is cut, and failing with compress2's messages.
#include "apps/velmora/body_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "apps/velmora/field_table.h"
#include "apps/velmora/packer.h"
#include "apps/velmora/zlib_loader.h"
#include "tape_test_support.h"

namespace velmora {
namespace {

using tape_test::fs::path;

constexpr const char* kRealZlib = "libz.so.1";

TapeGrid stream_grid_of(uint64_t rows, uint64_t cols, bool flip) {
  TapeGrid g;
  g.rows = rows;
  g.cols = cols;
  g.flip = flip;
  return g;
}

// Values of a frame's fields as a model writes them: smooth over the globe with noise, a NaN now and then,
// and for precipitation mostly zeros, so deflate meets long matches, short ones and literals.
std::vector<std::vector<double>> field_values(const TapeGrid& grid, size_t count, uint32_t seed) {
  std::vector<std::vector<double>> out(count);
  uint32_t x = seed;
  const auto noise = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<double>(x >> 8) / static_cast<double>(1u << 24) - 0.5;
  };
  const double kRange[8] = {20.0, 20.0, 40.0, 50.0, 10.0, 3.0, 60.0, 60.0};
  for (size_t f = 0; f < count; ++f) {
    out[f].resize(grid.rows * grid.cols);
    for (uint64_t r = 0; r < grid.rows; ++r) {
      for (uint64_t c = 0; c < grid.cols; ++c) {
        double v = kRange[f % 8] * std::sin(0.05 * static_cast<double>(r) + 0.03 * static_cast<double>(c * (f + 1)));
        v += noise() * kRange[f % 8] * 0.05;
        if (f % 8 == 3) v += 1000.0;
        if (f % 8 == 4) v = std::max(0.0, v - 6.0);
        if (f % 8 == 5) v = std::fabs(v);
        if ((x >> 4) % 997 == 0) v = std::numeric_limits<double>::quiet_NaN();
        out[f][r * grid.cols + c] = v;
      }
    }
  }
  return out;
}

std::vector<VizarField> frame_fields(const std::vector<std::vector<double>>& values) {
  std::vector<VizarField> fields;
  for (size_t f = 0; f < values.size(); ++f) fields.push_back({kFrameFields[f], &values[f]});
  return fields;
}

std::vector<uint8_t> compress2_of(const std::string& library, const std::vector<uint8_t>& body) {
  auto z = zlib_compress_with(library, body);
  EXPECT_TRUE(z.ok()) << z.error();
  return z.ok() ? *z : std::vector<uint8_t>{};
}

// The body fed to one stream in the pieces between the cuts (sorted, each within the body).
common::Result<std::vector<uint8_t>, std::string> streamed(const std::string& library, const std::vector<uint8_t>& body,
                                                           const std::set<size_t>& cuts) {
  BodyStream stream(library);
  EXPECT_TRUE(stream.streaming() || library != kRealZlib);
  size_t at = 0;
  for (size_t cut : cuts) {
    stream.feed(std::span<const uint8_t>(body).subspan(at, cut - at));
    at = cut;
  }
  stream.feed(std::span<const uint8_t>(body).subspan(at));
  return stream.finish();
}

struct GridCase {
  uint64_t rows;
  uint64_t cols;
  bool flip;
  size_t fields;
};

// From one cell to fields larger than the stream's input slice (1 MiB) and a body of several deflate blocks.
const std::vector<GridCase> kGrids = {
    {1, 1, false, 8}, {3, 5, true, 6}, {37, 71, false, 8}, {181, 360, true, 8}, {600, 1000, false, 8},
};

TEST(BodyStream, EqualsCompress2WhereverTheBodyIsCut) {
  for (const GridCase& g : kGrids) {
    const TapeGrid grid = stream_grid_of(g.rows, g.cols, g.flip);
    SCOPED_TRACE(testing::Message() << g.rows << " x " << g.cols << ", " << g.fields << " fields");
    const auto values = field_values(grid, g.fields, static_cast<uint32_t>(g.rows * 31 + g.cols));
    const PackedBody packed = pack_vizar_body(grid, frame_fields(values));
    const std::vector<uint8_t>& body = packed.body;
    const std::vector<uint8_t> expected = compress2_of(kRealZlib, body);
    ASSERT_FALSE(expected.empty());

    // Every field boundary: where a block starts (after its padding) and where the one before it ended.
    std::set<size_t> boundaries;
    for (size_t i = 1; i < packed.layouts.size(); ++i) {
      boundaries.insert(packed.layouts[i].offset);
      boundaries.insert(packed.layouts[i - 1].offset + g.rows * g.cols * (packed.layouts[i - 1].dtype == "int16" ? 2 : 1));
    }
    std::set<size_t> odd;
    for (size_t c : {size_t{1}, size_t{3}, size_t{7}, size_t{4095}, size_t{32767}, size_t{32769}, size_t{65537},
                     size_t{(1u << 20) + 1}, body.size() / 3 | 1, body.size() - 1}) {
      if (c < body.size()) odd.insert(c);
    }
    std::set<size_t> all = boundaries;
    all.insert(odd.begin(), odd.end());

    const auto whole = streamed(kRealZlib, body, {});
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(*whole, expected);
    const auto everywhere = streamed(kRealZlib, body, all);
    ASSERT_TRUE(everywhere.ok()) << everywhere.error();
    EXPECT_EQ(*everywhere, expected);
    if (body.size() > (size_t{1} << 18)) continue;  // each cut alone: the smaller bodies only
    for (size_t cut : all) {
      const auto once = streamed(kRealZlib, body, {cut});
      ASSERT_TRUE(once.ok()) << once.error();
      EXPECT_EQ(*once, expected) << "cut at " << cut;
    }
    if (body.size() < 4096) {
      std::set<size_t> bytewise;
      for (size_t i = 1; i < body.size(); ++i) bytewise.insert(i);
      const auto each = streamed(kRealZlib, body, bytewise);
      ASSERT_TRUE(each.ok()) << each.error();
      EXPECT_EQ(*each, expected);
    }
  }
}

TEST(BodyStream, EmptyBodyAndEmptyPieces) {
  const std::vector<uint8_t> empty;
  BodyStream stream(kRealZlib);
  stream.feed(empty);
  stream.feed(empty);
  const auto z = stream.finish();
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(*z, compress2_of(kRealZlib, empty));
}

void expect_same_layouts(const std::vector<FieldLayout>& got, const std::vector<FieldLayout>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const FieldLayout& a = got[i];
    const FieldLayout& b = want[i];
    EXPECT_EQ(std::tie(a.name, a.scale, a.add, a.max, a.dtype, a.enc, a.units, a.long_name, a.offset, a.rows, a.cols),
              std::tie(b.name, b.scale, b.add, b.max, b.dtype, b.enc, b.units, b.long_name, b.offset, b.rows, b.cols))
        << i;
  }
}

// How a body is handed over before finish(): the first `whole` fields whole, then the next one in bands of
// `band` rows (0: none), through all its rows or, when `partial`, through half of them.
struct Plan {
  size_t whole;
  uint64_t band;
  bool partial;
};

// A frame's body handed over in parts on the pool, the rest packed by finish(): the stream and the layouts
// are those of the whole body packed at once, for every split into fields ahead and after and for bands
// of one row, of odd counts and of a field's half.
TEST(StreamedBody, PartsOnThePoolThenTheRest) {
  common::WorkerPool two(2);
  for (const GridCase& g : kGrids) {
    const TapeGrid grid = stream_grid_of(g.rows, g.cols, g.flip);
    SCOPED_TRACE(testing::Message() << g.rows << " x " << g.cols);
    const auto values = field_values(grid, g.fields, static_cast<uint32_t>(g.rows + g.cols));
    const std::vector<VizarField> fields = frame_fields(values);
    const PackedBody packed = pack_vizar_body(grid, fields);
    const std::vector<uint8_t> expected = compress2_of(kRealZlib, packed.body);
    // Every split on the smaller bodies; the frame's own (five fields ahead, the cloud path in bands) on the
    // larger.
    const bool large = packed.body.size() > (size_t{1} << 18);
    std::vector<Plan> plans = {{5, 0, false}, {5, 50, false}};
    if (!large) {
      for (size_t k = 0; k <= fields.size(); ++k) plans.push_back({k, 0, false});
      for (uint64_t band : {uint64_t{1}, uint64_t{7}, g.rows / 3 + 1}) {
        plans.push_back({5, band, false});
        plans.push_back({0, band, true});
        plans.push_back({fields.size() - 1, band, false});
      }
    }
    for (const Plan& plan : plans) {
      for (common::WorkerPool* pool : {&two, &common::WorkerPool::shared()}) {
        if (large && pool == &two) continue;
        SCOPED_TRACE(testing::Message() << plan.whole << " whole, bands of " << plan.band << (plan.partial ? ", half" : ""));
        StreamedBody body(grid, kRealZlib, *pool);
        body.start({fields.begin(), fields.begin() + static_cast<ptrdiff_t>(plan.whole)});
        if (plan.band > 0 && plan.whole < fields.size()) {
          const uint64_t last = plan.partial ? g.rows / 2 : g.rows;
          for (uint64_t end = plan.band; end < last + plan.band; end += plan.band) {
            body.add_rows(fields[plan.whole].kind, values[plan.whole].data(), std::min(end, last));
          }
        }
        const auto z = body.finish(fields);
        ASSERT_TRUE(z.ok()) << z.error();
        EXPECT_EQ(*z, expected);
        expect_same_layouts(body.layouts(), packed.layouts);
      }
    }
  }
}

// Given up before finish (the column walk failed): the work on the pool stops, and the library is as
// good as before for the next body.
TEST(StreamedBody, AbandonedBodyLeavesTheLibraryUsable) {
  const TapeGrid grid = stream_grid_of(600, 1000, false);
  const auto values = field_values(grid, 8, 7);
  const std::vector<VizarField> fields = frame_fields(values);
  for (int i = 0; i < 3; ++i) {
    StreamedBody body(grid, kRealZlib);
    body.start({fields.begin(), fields.begin() + 5});
    body.add_rows(fields[5].kind, values[5].data(), 300);
  }
  StreamedBody body(stream_grid_of(37, 71, false), kRealZlib);
  const auto small = field_values(stream_grid_of(37, 71, false), 6, 9);
  const std::vector<VizarField> small_fields = frame_fields(small);
  body.start({small_fields.begin(), small_fields.begin() + 2});
  body.add_rows(small_fields[2].kind, small[2].data(), 10);
  const auto z = body.finish(small_fields);
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(*z, compress2_of(kRealZlib, pack_vizar_body(stream_grid_of(37, 71, false), small_fields).body));
}

// Rows handed over by add_rows are the rows as they were then: the caller may change or free them at once
// (the column walk's plane goes away when the walk fails), even while the pool has not reached them yet.
TEST(StreamedBody, RowsHandedOverAreCopied) {
  const TapeGrid grid = stream_grid_of(40, 30, false);
  const auto values = field_values(grid, 7, 11);
  const std::vector<VizarField> fields = frame_fields(values);
  const std::vector<uint8_t> expected = compress2_of(kRealZlib, pack_vizar_body(grid, fields).body);

  common::WorkerPool one(1);
  std::atomic<bool> go{false};
  // The pool's one worker is held until the rows have been overwritten.
  auto hold = one.submit([&go]() -> common::Result<void, common::WorkItemFault> {
    while (!go.load()) std::this_thread::yield();
    return {};
  });
  {
    StreamedBody body(grid, kRealZlib, one);
    body.start({fields.begin(), fields.begin() + 5});
    auto cloud = std::make_unique<std::vector<double>>(values[5]);
    for (uint64_t end : {uint64_t{9}, uint64_t{10}, uint64_t{33}, uint64_t{40}}) {
      body.add_rows(fields[5].kind, cloud->data(), end);
      std::fill(cloud->begin(), cloud->begin() + static_cast<ptrdiff_t>(end * grid.cols), 1.75);
    }
    cloud.reset();
    go = true;
    const auto z = body.finish(fields);
    ASSERT_TRUE(z.ok()) << z.error();
    EXPECT_EQ(*z, expected);
  }
  ASSERT_TRUE(hold.wait().ok());
}

// The declarations of zlib 1.x that the stand-ins below need, with the stream's layout.
const char* const kStreamDecl =
    "typedef struct { const unsigned char* next_in; unsigned avail_in; unsigned long total_in;\n"
    "  unsigned char* next_out; unsigned avail_out; unsigned long total_out; const char* msg; void* state;\n"
    "  void* zalloc; void* zfree; void* opaque; int data_type; unsigned long adler, reserved; } zs;\n"
    "unsigned long compressBound(unsigned long n) { return n + 64; }\n";

// compress2 of the stand-ins: the source reversed behind a marker byte, so the whole body must reach it in
// one call, in order.
const char* const kReversingCompress2 =
    "int compress2(unsigned char* d, unsigned long* dl, const unsigned char* s, unsigned long sl, int level) {\n"
    "  if (level != 9 || *dl < sl + 1) return -2;\n"
    "  d[0] = 0xA5; for (unsigned long i = 0; i < sl; ++i) d[1 + i] = s[sl - 1 - i];\n"
    "  *dl = sl + 1; return 0; }\n";

std::string deflate_functions(const std::string& init, const std::string& deflate) {
  return "int deflateInit_(zs* s, int level, const char* v, int size) { " + init +
         " }\n"
         "int deflate(zs* s, int flush) { " +
         deflate +
         " }\n"
         "int deflateEnd(zs* s) { return 0; }\n";
}

TEST(StreamedBody, LibrariesWithoutTheStreamOrFailingInIt) {
  const path dir = tape_test::scratch();
  const std::string decl = kStreamDecl;
  const std::string reverse = kReversingCompress2;
  struct Case {
    const char* what;
    std::string library;
    std::string message;  // empty: succeeds with the reversed body
    bool compress2_fails;  // zlib_compress of the whole body fails with the same message
  };
  const std::vector<Case> cases = {
      {"absent", (dir / "missing.so").string(),
       "zlib is absent; prevents changing compressed globe bytes with another compressor", true},
      {"no functions at all", tape_test::build_fake_zlib(dir, "none", "int unrelated(void) { return 1; }\n").string(),
       "dlsym failed", true},
      {"compressBound alone", tape_test::build_fake_zlib(dir, "boundonly", decl).string(), "dlsym failed", true},
      {"compress2 without the stream", tape_test::build_fake_zlib(dir, "compress2only", decl + reverse).string(), "", false},
      {"stream lacking deflateEnd",
       tape_test::build_fake_zlib(dir, "noend", decl + reverse +
                                                    "int deflateInit_(zs* s, int l, const char* v, int n) { return -2; }\n"
                                                    "int deflate(zs* s, int f) { return -2; }\n")
           .string(),
       "", false},
      {"compress2 failing", tape_test::build_fake_zlib(dir, "c2fails", decl +
                                                     "int compress2(unsigned char* d, unsigned long* dl, const "
                                                     "unsigned char* s, unsigned long sl, int l) { return -5; }\n")
                                .string(),
       "zlib compression failed (-5); no globe file published", true},
      {"deflateInit_ refusing the version",
       tape_test::build_fake_zlib(dir, "initfails", decl + reverse + deflate_functions("return -6;", "return 0;"))
           .string(),
       "zlib compression failed (-6); no globe file published", false},
      {"deflateInit_ checking the stream's size",
       tape_test::build_fake_zlib(dir, "sizecheck", decl + reverse +
                                                        deflate_functions("return size == sizeof(zs) && level == 9 && "
                                                                          "v[0] == '1' ? -4 : -6;",
                                                                          "return 0;"))
           .string(),
       "zlib compression failed (-4); no globe file published", false},
      {"deflate failing", tape_test::build_fake_zlib(dir, "deflatefails", decl + reverse +
                                                     deflate_functions("return 0;", "return -2;"))
                              .string(),
       "zlib compression failed (-2); no globe file published", false},
      {"deflate making no progress", tape_test::build_fake_zlib(dir, "stuck", decl + reverse +
                                                                deflate_functions("return 0;", "return 0;"))
                                         .string(),
       "zlib compression failed (-5); no globe file published", false},
      {"deflate reporting more room than it had",
       tape_test::build_fake_zlib(dir, "overreport", decl + reverse +
                                                         deflate_functions("return 0;",
                                                                           "s->avail_in = 0; s->avail_out += 1; "
                                                                           "return 0;"))
           .string(),
       "zlib returned more bytes than its output capacity", false},
  };
  const TapeGrid grid = stream_grid_of(9, 13, true);
  const auto values = field_values(grid, 8, 3);
  const std::vector<VizarField> fields = frame_fields(values);
  const std::vector<uint8_t> body = pack_vizar_body(grid, fields).body;
  std::vector<uint8_t> reversed = {0xA5};
  reversed.insert(reversed.end(), body.rbegin(), body.rend());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t k : {size_t{0}, size_t{5}}) {
      StreamedBody streamed_body(grid, c.library);
      streamed_body.start({fields.begin(), fields.begin() + static_cast<ptrdiff_t>(k)});
      const auto z = streamed_body.finish(fields);
      if (c.message.empty()) {
        ASSERT_TRUE(z.ok()) << z.error();
        EXPECT_EQ(*z, reversed);
      } else {
        ASSERT_FALSE(z.ok());
        EXPECT_EQ(z.error(), c.message);
      }
    }
    // zlib_compress of the whole body, which never uses the stream.
    const auto whole = zlib_compress_with(c.library, body);
    if (c.compress2_fails) {
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error(), c.message);
    } else {
      ASSERT_TRUE(whole.ok()) << whole.error();
      EXPECT_EQ(*whole, reversed);
    }
  }
}

}  // namespace
}  // namespace velmora
