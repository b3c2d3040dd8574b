// What a variable's lookup resolves for its reads (its dataset, opened once), and when a failed read falls
// back to the read through the access layer's HDF5 handle: only where the failure's cause lets that read,
// which reads the same dataset in slabs, end otherwise. Fixtures: tests/fixtures/nc4_read_plans.py (netCDF4-python
// and h5py).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/hdf5.h"
#include "netcdf/detail/variable_source.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "tests/support/generated_fixtures.h"

namespace {

const std::string& source_fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("nc4_read_plans", "nc4_read_plans.py", {"nc4_read_plans.py"});
  return dir;
}

TEST(VariableSource, TheLookupOpensTheDatasetItsReadsUse) {
  auto file = netcdf::NetcdfFile::open(source_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const auto& handle = netcdf::detail::nc4_file_of(*file)->hdf5;

  // Through the file's own handle by the variable's path: one open serves the read and its fallback.
  const auto plain = netcdf::detail::resolve_variable_source(handle, handle, "deflated", false);
  ASSERT_NE(plain.dataset, nullptr);
  ASSERT_TRUE(plain.dataset->ok());
  EXPECT_EQ(plain.dataset->value().path(), "deflated");
  EXPECT_EQ(plain.access, plain.dataset);
  EXPECT_TRUE(plain.same_handle);
  EXPECT_EQ(plain.read_first(), plain.dataset);

  // A name spelled with slashes: the typed read opens its path, the fallback the name as given.
  const auto slashed = netcdf::detail::resolve_variable_source(handle, handle, "/deflated/", false);
  ASSERT_NE(slashed.dataset, nullptr);
  ASSERT_NE(slashed.access, nullptr);
  EXPECT_NE(slashed.access, slashed.dataset);
  EXPECT_TRUE(slashed.dataset->ok());

  // A dimension resolved from a dataset extent: the HDF5 handle's open alone.
  const auto overridden = netcdf::detail::resolve_variable_source(handle, handle, "deflated", true);
  EXPECT_EQ(overridden.dataset, nullptr);
  ASSERT_NE(overridden.access, nullptr);
  EXPECT_EQ(overridden.read_first(), overridden.access);

  // No access-layer handle: no fallback.
  const auto alone = netcdf::detail::resolve_variable_source(handle, nullptr, "deflated", false);
  EXPECT_NE(alone.dataset, nullptr);
  EXPECT_EQ(alone.access, nullptr);

  // A dataset that is not there is looked up once as well; its reads report the open's failure.
  const auto missing = netcdf::detail::resolve_variable_source(handle, handle, "nowhere", false);
  ASSERT_NE(missing.dataset, nullptr);
  EXPECT_FALSE(missing.dataset->ok());
}

TEST(VariableSource, AFailedReadLeavesTheBufferEmpty) {
  auto file = netcdf::NetcdfFile::open(source_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  using S = common::AxisSelection;
  for (const char* name : {"flat", "deflated"}) {
    SCOPED_TRACE(name);
    auto var = file->variable(name);
    ASSERT_TRUE(var.has_value());
    std::vector<double> out;
    const common::Selection whole(var->dimensions().size(), S::All());
    ASSERT_TRUE(var->read_f64(whole, out).ok());
    ASSERT_FALSE(out.empty());
    common::Selection past = whole;
    past[0] = S::Index(var->dimensions()[0].len);
    auto r = var->read_f64(past, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), netcdf::NetcdfError::Kind::InvalidSelection);
    EXPECT_TRUE(out.empty());
  }
}

TEST(VariableSource, TheFallbackIsTriedOnlyWhereItCanEndOtherwise) {
  auto h5 = hdf5::Hdf5File::open(source_fixtures() + "/fallback.h5");
  ASSERT_TRUE(h5.ok()) << h5.error().message();
  const auto io = hdf5::Hdf5Error::Io("Input/output error (os error 5)");
  const auto memory = hdf5::Hdf5Error::AllocationRefused("slice result is too large to allocate");
  const auto content = hdf5::Hdf5Error::InvalidData("contiguous selection byte range 0..96 exceeds dataset storage length 48");
  struct Case {
    const char* dataset;
    std::optional<hdf5::Hdf5Error> read_error;  // none: the failure came before the values were read
    bool tried;
  };
  const std::vector<Case> cases = {
      {"flat", io, true},
      {"flat", memory, true},
      {"flat", hdf5::Hdf5Error::Context("flat", io), true},
      {"small", memory, true},
      {"flat", content, false},  // the same bytes are missing whatever the slabs
      {"flat", std::nullopt, false},
      {"chunked", io, false},  // the same parallel read of the same chunks
      {"chunked", memory, false},
      {"mood", io, false},  // an enumeration: the fallback refuses its datatype
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dataset) + (c.read_error ? ": " + c.read_error->message() : ": no read"));
    auto d = hdf5::open_dataset(*h5, c.dataset);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const netcdf::nc4::VariableReadFailure failure{netcdf::NcError::InvalidData("x"), c.read_error};
    EXPECT_EQ(netcdf::detail::fallback_may_differ(*d, failure), c.tried);
  }
}

}  // namespace
