// Reads of one selection into a buffer the caller keeps, and the checks of a whole read made without
// decoding: the same values as the whole read, and for a file cut anywhere the same error.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "tests/netcdf/fixtures.h"

namespace {

using common::AxisSelection;
using common::Selection;
using netcdf::NetcdfFile;
using S = AxisSelection;

// A CDF-1 file holding one float variable "v" of n elements with the given bit patterns.
std::vector<uint8_t> float_file(const std::vector<uint32_t>& bits) {
  nctest::HeaderBuilder b(1);
  b.magic().size(0);
  b.u32(0x0A).size(1).name("x").size(bits.size());
  b.absent();
  b.u32(0x0B).size(1).name("v").size(1).size(0).absent().u32(5).size(bits.size() * 4);
  const size_t begin = b.pos() + 4;
  b.offset(begin);
  for (uint32_t w : bits) b.u32(w);
  return b.bytes();
}

std::vector<uint32_t> special_floats(size_t n) {
  std::vector<uint32_t> bits = {0x7fc00001, 0x7f800001, 0xffc12345, 0x7f800000, 0xff800000, 0x80000000,
                                0x00000000, 0x00000001, 0x807fffff, 0x3f800000, 0xc0490fdb, 0x7f7fffff};
  uint64_t x = 88172645463325252ull;
  while (bits.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bits.push_back(static_cast<uint32_t>(x));
  }
  return bits;
}

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }
uint64_t widened(uint32_t w) { return bits_of(static_cast<double>(std::bit_cast<float>(w))); }

TEST(SelectionRead, FloatsWidenBitForBitInEveryAlignment) {
  // More than one staging chunk, and a length that leaves a tail of one to three values.
  const std::vector<uint32_t> bits = special_floats(1031);
  const std::string path = nctest::write_bytes("floats.nc", float_file(bits));
  auto f = NetcdfFile::open(path);
  ASSERT_TRUE(f) << f.error().message();
  auto v = f.value().variable("v");
  ASSERT_TRUE(v);
  auto whole = v->read_f64();
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole.value().size(), bits.size());
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(bits_of(whole.value()[i]), widened(bits[i])) << i;

  std::vector<double> out = {1.0, 2.0, 3.0};  // cleared by every read
  for (uint64_t start : {0, 1, 2, 3, 5, 1027}) {
    for (uint64_t count : {1, 3, 4, 513, 1031}) {
      if (start + count > bits.size()) continue;
      auto shape = v->read_f64({S::Slice(start, start + count)}, out);
      ASSERT_TRUE(shape) << shape.error().message();
      EXPECT_EQ(shape.value(), (std::vector<uint64_t>{count}));
      ASSERT_EQ(out.size(), count);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(bits_of(out[i]), widened(bits[start + i])) << start << "+" << i;
    }
  }
  const double* kept = out.data();
  ASSERT_TRUE(v->read_f64({S::Slice(0, 4)}, out));
  EXPECT_EQ(out.data(), kept);  // a smaller read keeps the buffer
}

TEST(SelectionRead, SelectionsOfLargeVariablesMatchTheWholeRead) {
  for (const std::string name : {"large_nc3.nc", "large_nc5.nc"}) {
    auto f = NetcdfFile::open(nctest::fixture(name));
    ASSERT_TRUE(f) << f.error().message();
    auto big = f.value().variable("big");  // 3 x 700 x 600 floats, one record per 420000
    ASSERT_TRUE(big);
    struct Case {
      Selection sel;
      std::vector<uint64_t> shape;
      uint64_t first;  // flat index of the first value; the values are consecutive rows from there
    };
    const std::vector<Case> cases = {
        {{S::Index(0), S::All(), S::All()}, {700, 600}, 0},
        {{S::Index(2), S::Slice(10, 32), S::All()}, {22, 600}, 2 * 420000 + 10 * 600},
        {{S::Slice(1, 3), S::Slice(699, 700), S::All()}, {2, 1, 600}, 420000 + 699 * 600},
        {{S::All(), S::All(), S::All()}, {3, 700, 600}, 0},  // more than one slab
    };
    std::vector<double> out;
    for (const auto& c : cases) {
      auto shape = big->read_f64(c.sel, out);
      ASSERT_TRUE(shape) << shape.error().message();
      EXPECT_EQ(shape.value(), c.shape);
      uint64_t n = 1;
      for (uint64_t s : c.shape) n *= s;
      ASSERT_EQ(out.size(), n);
      for (uint64_t i = 0; i < n; ++i) {
        // The second case of two records skips from one record's last row to the next record's.
        const uint64_t k = c.shape.size() == 3 && c.shape[1] == 1 ? c.first + (i / 600) * 420000 + i % 600 : c.first + i;
        if (out[i] != nctest::formula_f4(k)) FAIL() << name << " value " << i;
      }
    }
  }
}

TEST(SelectionRead, CheckedWholeReadFailsAsTheReadDoes) {
  // Cut the two-record WRF-like file and a large one at many places behind their headers: the check must
  // give exactly the read's error, or succeed with its shape where the read succeeds.
  size_t failures = 0, successes = 0;
  for (const std::string name : {"wrf_nc3.nc", "wrf_nc5.nc", "large_nc3.nc"}) {
    const std::vector<uint8_t> bytes = nctest::read_bytes(nctest::fixture(name));
    for (uint64_t part = 50; part <= 1000; part += 50) {
      const size_t cut = bytes.size() * part / 1000 - (part == 1000 ? 0 : 1);
      const std::string path = nctest::write_bytes("cut_" + std::to_string(part) + "_" + name,
                                                   std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
      auto f = NetcdfFile::open(path);
      if (!f) continue;  // the header itself was cut
      for (const auto& var : netcdf::detail::classic_file_of(f.value())->root.variables) {
        auto v = f.value().variable(var.name);
        if (!v) continue;
        auto read = v->read_f64();
        auto checked = v->check_read_f64();
        ASSERT_EQ(read.ok(), checked.ok()) << name << " " << part << " " << var.name;
        if (read) {
          ++successes;
          EXPECT_EQ(read.value().shape(), checked.value());
        } else {
          ++failures;
          EXPECT_EQ(read.error().message(), checked.error().message()) << name << " " << part << " " << var.name;
        }
      }
    }
  }
  EXPECT_GT(failures, 10u);
  EXPECT_GT(successes, 10u);
}

}  // namespace
