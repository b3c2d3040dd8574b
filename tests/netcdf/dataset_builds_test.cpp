// The datasets of a netCDF-4 file's groups are built once, by the group tree: looking up and reading a
// variable, in the root group or in a group below it, takes the dataset the tree built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/variable.h"
#include "tests/netcdf/fixtures.h"

namespace {

TEST(DatasetBuilds, LookupsAndReadsTakeTheGroupTreesDatasets) {
  const std::string path = nctest::scratch("builds_groups.nc");
  const std::string script =
      "import netCDF4, numpy as np, sys\n"
      "with netCDF4.Dataset(sys.argv[1], 'w', format='NETCDF4') as ds:\n"
      "    ds.createDimension('x', 3)\n"
      "    ds.createVariable('r', 'f8', ('x',))[:] = [1.5, 2.5, 3.5]\n"
      "    g1 = ds.createGroup('g1')\n"
      "    g1.createVariable('a', 'i2', ('x',))[:] = [1, 2, 3]\n"
      "    g1.createVariable('b', 'f4', ('x',))[:] = [4, 5, 6]\n"
      "    g2 = g1.createGroup('g2')\n"
      "    g2.createVariable('c', 'i4', ('x',))[:] = [7, 8, 9]\n";
  const std::string py = nctest::scratch("builds_groups.py");
  { std::ofstream(py) << script; }
  ASSERT_EQ(std::system((std::string(TOVRA_PYTHON) + " '" + py + "' '" + path + "'").c_str()), 0);

  auto file = netcdf::NetcdfFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  // The first lookup below the root builds the whole tree.
  ASSERT_TRUE(file->lookup("g1/g2/c").ok());
  const uint64_t built = hdf5::detail::dataset_builds();
  struct Case {
    std::string name;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {{"r", {1.5, 2.5, 3.5}},    {"/r", {1.5, 2.5, 3.5}}, {"g1/a", {1, 2, 3}},
                                   {"g1//b/", {4, 5, 6}},     {"g1/g2/c", {7, 8, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = file->lookup(c.name);
    ASSERT_TRUE(v.ok() && v->has_value());
    auto values = (*v)->read_f64();
    ASSERT_TRUE(values.ok()) << values.error().message();
    EXPECT_EQ(values->values(), c.values);
  }
  EXPECT_EQ(hdf5::detail::dataset_builds(), built);
}

}  // namespace
