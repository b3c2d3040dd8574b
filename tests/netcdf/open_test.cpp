// Opening files by their magic: the failure texts of every step, and what an opened classic file shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "hdf5/hdf5.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/open.h"
#include "tests/netcdf/fixtures.h"
#include "tests/support/netcdf_reads.h"

namespace {

using netcdf::NcFormat;
using netcdf::NetcdfError;
using netcdf::NetcdfFile;

std::string open_error_text(const std::string& path) {
  auto r = NetcdfFile::open(path);
  if (r) return "<opened>";
  EXPECT_EQ(r.error().kind(), NetcdfError::Kind::NetcdfRead);
  return r.error().message();
}

// `zeros` zero bytes, then the first `keep` bytes of the HDF5 signature.
std::string sig_at(size_t zeros, size_t keep = 8) {
  std::vector<uint8_t> bytes(zeros, 0);
  const uint8_t sig[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
  bytes.insert(bytes.end(), sig, sig + keep);
  return nctest::write_bytes("sig_at_" + std::to_string(zeros) + "_" + std::to_string(keep) + ".h5", bytes);
}

TEST(Open, FailureTexts) {
  // A signature without a superblock behind it goes to the HDF5 reader, which cannot read the superblock.
  const std::string truncated = "NetCDF read error: HDF5 error: unexpected end of data at offset 8 (need 1 bytes, have 0)";
  struct Case {
    std::string what;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", nctest::scratch("does-not-exist.nc"),
       "NetCDF read error: I/O error: No such file or directory (os error 2)"},
      {"directory", nctest::fixture_dir(), "NetCDF read error: I/O error: Is a directory (os error 21)"},
      {"empty file", nctest::write_bytes("empty.nc", {}), "NetCDF read error: invalid NetCDF magic bytes"},
      {"three bytes", nctest::write_bytes("three.nc", {'C', 'D', 'F'}), "NetCDF read error: invalid NetCDF magic bytes"},
      {"other magic", nctest::write_bytes("other.nc", {'P', 'K', 3, 4, 0, 0, 0, 0, 0}),
       "NetCDF read error: invalid NetCDF magic bytes"},
      {"CDF version 3", nctest::write_bytes("v3.nc", {'C', 'D', 'F', 3, 0, 0, 0, 0}),
       "NetCDF read error: unsupported NetCDF format version 3"},
      {"CDF version 0", nctest::write_bytes("v0.nc", {'C', 'D', 'F', 0}),
       "NetCDF read error: unsupported NetCDF format version 0"},
      {"CDF-1 magic alone", nctest::write_bytes("magic1.nc", {'C', 'D', 'F', 1}),
       "NetCDF read error: invalid data: unexpected end of header at offset 4: need 4 bytes, have 0"},
      {"CDF-5 magic alone", nctest::write_bytes("magic5.nc", {'C', 'D', 'F', 5}),
       "NetCDF read error: invalid data: unexpected end of header at offset 4: need 8 bytes, have 0"},
      {"HDF5 signature only", nctest::write_bytes("sig.h5", {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A}), truncated},
      {"seven bytes of the signature", nctest::write_bytes("sig7.h5", {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A}),
       "NetCDF read error: invalid NetCDF magic bytes"},
      {"netCDF-4 file", nctest::fixture("netcdf4.nc"), "<opened>"},
      // HDF5 places the superblock at 0, 512, 1024, 2048, ...: a user block does not hide a netCDF-4 file.
      {"HDF5 behind a user block", nctest::fixture("userblock.h5"), "<opened>"},
      {"signature at 1000, not a power of two", sig_at(1000), "NetCDF read error: invalid NetCDF magic bytes"},
      {"signature at 2048", sig_at(2048), truncated},
      {"signature cut by the end of the file", sig_at(4096, 7), "NetCDF read error: invalid NetCDF magic bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error_text(c.path), c.message) << c.what;
}

TEST(Open, DetectsEachClassicVersion) {
  const std::vector<std::pair<std::string, NcFormat>> cases = {
      {"wrf_nc3.nc", NcFormat::Classic}, {"wrf_nc6.nc", NcFormat::Offset64}, {"wrf_nc5.nc", NcFormat::Cdf5},
      {"types_nc3.nc", NcFormat::Classic}, {"types_nc6.nc", NcFormat::Offset64}, {"types_nc5.nc", NcFormat::Cdf5},
  };
  for (const auto& [name, format] : cases) {
    auto r = NetcdfFile::open(nctest::fixture(name));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r.value().format(), format) << name;
    // A classic file has no HDF5 handle, hence no dimension overrides.
    EXPECT_FALSE(r.value().has_hdf5_handle());
    EXPECT_TRUE(r.value().dimension_overrides()->empty());
  }
}

// A file keeps the pool it was opened with where its back-end decodes chunks on it (netCDF-4), and none
// where it decodes nothing on a pool (classic); without a pool of the caller's, the reads use the shared one.
TEST(Open, OnlyAFileWithChunksKeepsThePoolItWasOpenedWith) {
  common::WorkerPool pool(2);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"wrf_nc3.nc", false}, {"wrf_nc5.nc", false}, {"netcdf4.nc", true}};
  for (const auto& [name, keeps] : cases) {
    SCOPED_TRACE(name);
    netcdf::TapeOptions options;
    options.pool = &pool;
    auto with = netcdf::open_netcdf_file(nctest::fixture(name), options);
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_EQ(with.value().pool(), keeps ? &pool : nullptr);
    auto plain = NetcdfFile::open(nctest::fixture(name));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain.value().pool(), nullptr);
  }
}

// The HDF5 options a tape is opened with are a value: they start as the tape's defaults, and a copy is
// changed apart from what it was copied from.
TEST(Open, TapeOptionsHoldTheirOwnCopyOfTheHdf5Options) {
  netcdf::TapeOptions options;
  EXPECT_EQ(options.hdf5->chunk_cache_bytes, netcdf::tape_open_options().chunk_cache_bytes);
  EXPECT_EQ(options.hdf5->chunk_cache_slots, netcdf::tape_open_options().chunk_cache_slots);
  netcdf::TapeOptions copy = options;
  copy.hdf5->chunk_cache_bytes = 4096;
  copy.hdf5->chunk_cache_watch = std::make_shared<hdf5::ChunkCacheWatch>();
  EXPECT_EQ(options.hdf5->chunk_cache_bytes, netcdf::tape_open_options().chunk_cache_bytes);
  EXPECT_EQ(options.hdf5->chunk_cache_watch, nullptr);
  options = copy;
  EXPECT_EQ(options.hdf5->chunk_cache_bytes, 4096u);
  EXPECT_EQ(options.hdf5->chunk_cache_watch, copy.hdf5->chunk_cache_watch);
  hdf5::OpenOptions raw;
  raw.chunk_cache_slots = 7;
  options.hdf5 = raw;
  EXPECT_EQ((*options.hdf5).chunk_cache_slots, 7u);
}

TEST(Open, GlobalAttributesAsNcgenWroteThem) {
  for (const std::string kind : {"nc3", "nc6", "nc5"}) {
    SCOPED_TRACE(kind);
    auto r = NetcdfFile::open(nctest::fixture("wrf_" + kind + ".nc"));
    ASSERT_TRUE(r) << r.error().message();
    auto attrs = r.value().global_attributes();
    ASSERT_TRUE(attrs) << attrs.error().message();
    std::vector<std::string> names;
    for (const auto& a : attrs.value()) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TITLE", "DX", "MIXED", "INNER", "IVALS", "DVALS", "BVALS"}));
    using D = netcdf::NcAttributeValue::Data;
    const auto& a = attrs.value();
    EXPECT_EQ(a[0].value.data, D(std::string("OUTPUT FROM WRF V4")));
    EXPECT_EQ(a[1].value.data, D(std::vector<float>{27000.0f}));
    EXPECT_EQ(a[2].value.data, D(std::string("Hi")));
    EXPECT_EQ(a[3].value.data, D(std::string("a\0b", 3)));
    EXPECT_EQ(a[4].value.data, D(std::vector<int32_t>{1, -2, 2147483647}));
    EXPECT_EQ(a[5].value.data, D(std::vector<double>{0.5, -1.25}));
    EXPECT_EQ(a[6].value.data, D(std::vector<int8_t>{-1, 127, 3}));
    auto dx = tovra_test::global_attribute(r.value(), "DX");
    ASSERT_TRUE(dx);
    EXPECT_EQ(dx->value.first_f64(), 27000.0);
    EXPECT_FALSE(tovra_test::global_attribute(r.value(), "dx"));
  }
}

TEST(Open, FileOutlivesItsMappingHolders) {
  // Variable handles share the parsed file: the mapping stays valid after the NetcdfFile is gone.
  std::optional<netcdf::NetcdfVariable> v;
  {
    auto r = NetcdfFile::open(nctest::fixture("wrf_nc5.nc"));
    ASSERT_TRUE(r) << r.error().message();
    v = r.value().variable("HGT");
  }
  ASSERT_TRUE(v);
  auto a = v->read_f64();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a.value().values(), (std::vector<double>{1, -2, 3, 32767, -32768, 0}));
}

}  // namespace
