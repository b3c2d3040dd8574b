// Files whose headers declare far more than they hold: every read must end in an error value, never in a
// huge allocation, and never in values read from the wrong place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcdf/netcdf_file.h"
#include "tests/netcdf/fixtures.h"

namespace {

using netcdf::NetcdfError;
using netcdf::NetcdfFile;
using nctest::HeaderBuilder;

NetcdfFile open_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  auto r = NetcdfFile::open(nctest::write_bytes(name, bytes));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  return std::move(r).value();
}

// numrecs records of a lone char record variable, (Time) or (Time, len) with `inner` bytes per record.
std::vector<uint8_t> char_records(int version, uint64_t numrecs, std::optional<uint64_t> inner) {
  HeaderBuilder b(version);
  b.magic().size(numrecs).u32(0x0A).size(inner ? 2 : 1).name("Time").size(0);
  if (inner) b.name("len").size(*inner);
  b.absent().u32(0x0B).size(1).name("Times");
  if (inner) {
    b.size(2).size(0).size(1);
  } else {
    b.size(1).size(0);
  }
  b.absent().u32(2).size(inner.value_or(1));
  const uint64_t header = b.pos() + (version == 1 ? 4 : 8);
  b.offset(header);
  auto bytes = b.bytes();
  bytes.resize(header + 64, 'x');
  return bytes;
}

TEST(HostileHeaders, HugeRecordCountForText) {
  struct Case {
    int version;
    uint64_t numrecs;
    std::optional<uint64_t> inner;
    std::string message;
  };
  // Each record takes at least one byte of the file, so the count alone cannot be real.
  const std::vector<Case> cases = {
      {5, 1ull << 40, std::nullopt, "needs 1099511627776 bytes for 1099511627776 records"},
      {1, 0xFFFFFFFE, std::nullopt, "needs 4294967294 bytes for 4294967294 records"},
      {1, 0xFFFFFFFE, 19, "needs 81604378586 bytes for 4294967294 records"},
      {5, UINT64_MAX - 1, 19, "record variable 'Times' element count exceeds platform usize"},
  };
  for (const auto& c : cases) {
    const NetcdfFile f = open_bytes("huge_times.nc", char_records(c.version, c.numrecs, c.inner));
    auto r = f.read_strings("Times");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // Sanity: the same layout with a count the file holds reads fine.
  const NetcdfFile ok = open_bytes("few_times.nc", char_records(1, 3, 19));
  auto r = ok.read_strings("Times");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), (std::vector<std::string>(3, std::string(19, 'x'))));
}

TEST(HostileHeaders, ZeroLengthInnerDimensionIsRefused) {
  // A length of 0 marks an unlimited dimension; it cannot stand behind the record dimension.
  auto r = NetcdfFile::open(nctest::write_bytes("inner_zero.nc", char_records(1, 5, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "NetCDF read error: invalid data: variable 'Times' uses unlimited dimension 'len' at position 1; only "
            "the first dimension may be unlimited");
}

TEST(HostileHeaders, OverlappingRecords) {
  // Two record variables that both claim vsize 0: records would all start at the same byte.
  for (int v : {1, 2, 5}) {
    HeaderBuilder b(v);
    b.magic().size(3).u32(0x0A).size(2).name("Time").size(0).name("len").size(4).absent();
    b.u32(0x0B).size(2);
    b.name("Times").size(2).size(0).size(1).absent().u32(2).size(0).offset(0);
    b.name("T2").size(2).size(0).size(1).absent().u32(5).size(0).offset(0);
    auto bytes = b.bytes();
    bytes.resize(bytes.size() + 256, 0);
    const NetcdfFile f = open_bytes("overlap.nc", bytes);
    auto s = f.read_strings("Times");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "NetCDF read error: invalid data: record size 0 is smaller than one record of variable 'Times'");
    auto t = f.variable("T2");
    ASSERT_TRUE(t);
    auto r = t->read_f64();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NetCDF read error: invalid data: record size 0 is smaller than one record of variable 'T2'");
  }
}

TEST(HostileHeaders, HugeDeclaredShapes) {
  struct Case {
    int version;
    std::vector<uint64_t> lens;
    std::string message;
  };
  const std::vector<Case> cases = {
      // 2^40 elements: planned in slabs, the first slab runs off the file.
      {1, {1ull << 20, 1ull << 20}, "NetCDF read error: invalid data: variable 'v' slice data extends beyond file"},
      {5, {1ull << 31, 1ull << 31}, "cannot allocate 4611686018427387904 values for array v: result byte size exceeds addressable allocation"},
      {5, {1ull << 40, 1ull << 40}, "array shape for v overflows its element count: [1099511627776, 1099511627776]"},
  };
  for (const auto& c : cases) {
    HeaderBuilder b(c.version);
    b.magic().size(0).u32(0x0A).size(c.lens.size());
    for (size_t i = 0; i < c.lens.size(); ++i) b.name("d" + std::to_string(i)).size(c.lens[i]);
    b.absent().u32(0x0B).size(1).name("v").size(c.lens.size());
    for (size_t i = 0; i < c.lens.size(); ++i) b.size(i);
    b.absent().u32(5).size(4).offset(0);
    auto bytes = b.bytes();
    bytes.resize(bytes.size() + 1024, 0);
    const NetcdfFile f = open_bytes("huge_shape.nc", bytes);
    auto v = f.variable("v");
    ASSERT_TRUE(v);
    auto r = v->read_f64();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HostileHeaders, HugeAttributeAndListCounts) {
  // Counts far beyond the header fail at the first entry or value that does not fit.
  for (int v : {1, 5}) {
    HeaderBuilder a(v);
    a.magic().size(0).absent().u32(0x0C).size(0xFFFFFFFF).name("a").u32(4).size(0xFFFFFFFF).u32(1);
    auto r = NetcdfFile::open(nctest::write_bytes("huge_attr.nc", a.bytes()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NetCDF read error: invalid data: unexpected end of header at offset " +
                                       std::to_string(a.pos()) + ": need 4 bytes, have 0");
    HeaderBuilder d(v);
    d.magic().size(0).absent().absent().u32(0x0B).size(1).name("v").size(0xFFFFFFFF);
    auto s = NetcdfFile::open(nctest::write_bytes("huge_ndims.nc", d.bytes()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "NetCDF read error: invalid data: unexpected end of header at offset " +
                                       std::to_string(d.pos()) + ": need " + (v == 5 ? "8" : "4") + " bytes, have 0");
  }
}

}  // namespace
