// The netCDF-4 metadata tree against the producers' own readings (netCDF4-python, h5py), the files the
// newer chunk indexes rewrite, the format of each file, and the refusals of the whole-tree build.
#include "netcdf/nc4/group_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hdf5/file/file.h"
#include "hdf5/object/group.h"
#include "netcdf/nc4/attributes.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "tests/netcdf/nc4/nc4_fixtures.h"

namespace {

using netcdf::NcFormat;
using netcdf::NetcdfFile;

NetcdfFile open_tree(const std::string& name) {
  auto r = NetcdfFile::open(nc4test::fixture(name));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  return std::move(r).value();
}

std::shared_ptr<hdf5::Hdf5File> hdf5_of(const NetcdfFile& f) { return netcdf::detail::nc4_file_of(f)->hdf5; }

std::vector<std::string> rendered(const netcdf::NcGroup& g) {
  std::vector<std::string> lines;
  nc4test::render(g, "/", lines);
  return nc4test::canonical(lines);
}

std::string tree_error(const std::string& name, bool recursive) {
  NetcdfFile f = open_tree(name);
  auto r = netcdf::nc4::build_group_tree(hdf5_of(f), recursive);
  return r ? "<built>" : r.error().message();
}

TEST(Nc4GroupTree, MatchesTheProducersReading) {
  struct Case {
    std::string file;
    std::string dump;  // the netCDF4-python reading it must equal
  };
  const std::vector<Case> cases = {
      {"basic.nc", "basic.nc"},           {"groups.nc", "groups.nc"},
      {"types.nc", "types.nc"},           {"zero_unlimited.nc", "zero_unlimited.nc"},
      {"cdl4.nc", "cdl4.nc"},             {"cdl7.nc", "cdl7.nc"},
      // Rewritten with the newer chunk indexes and the latest format's link and attribute storage.
      {"basic_latest.nc", "basic.nc"},    {"zero_latest.nc", "zero_unlimited.nc"},
      // Groups of more members than the build spreads over the worker pool.
      {"many.nc", "many.nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    NetcdfFile f = open_tree(c.file);
    auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), true);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree.value().name, "/");
    EXPECT_EQ(rendered(tree.value()),
              nc4test::canonical(nc4test::lines_of(nc4test::read_text(nc4test::fixture(c.dump + ".dump")))));
  }
}

TEST(Nc4GroupTree, RootOnlyBuildLeavesSubgroupsOut) {
  NetcdfFile f = open_tree("groups.nc");
  auto root = netcdf::nc4::root_group(*netcdf::detail::nc4_file_of(f));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(root.value()->groups.empty());
  EXPECT_EQ(root.value()->variables.size(), 1u);
  // Built once: a second call hands out the same group.
  auto again = netcdf::nc4::root_group(*netcdf::detail::nc4_file_of(f));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), root.value());

  // The whole tree names nested groups by their own names and hands dimensions down.
  auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), true);
  ASSERT_TRUE(tree);
  const netcdf::NcGroup* g1 = nullptr;
  for (const auto& g : tree.value().groups) {
    if (g.name == "g1") g1 = &g;
  }
  ASSERT_NE(g1, nullptr);
  ASSERT_EQ(g1->groups.size(), 1u);
  const netcdf::NcGroup& g2 = g1->groups[0];
  EXPECT_EQ(g2.name, "g2");
  // Own "time" (4) first and shadowing the root's (2); then g1's y and the root's x.
  std::vector<std::string> dims;
  for (const auto& d : g2.dimensions) dims.push_back(d.name + "=" + std::to_string(d.len));
  EXPECT_EQ(dims, (std::vector<std::string>{"time=4", "y=2", "x=3"}));
}

TEST(Nc4GroupTree, ARootWithoutSubgroupsIsTheWholeTreeWhicheverIsBuiltFirst) {
  for (const bool root_first : {true, false}) {
    SCOPED_TRACE(root_first ? "root first" : "tree first");
    NetcdfFile f = open_tree("basic.nc");
    const netcdf::Nc4File& nc4 = *netcdf::detail::nc4_file_of(f);
    auto first = root_first ? netcdf::nc4::root_group(nc4) : netcdf::nc4::group_tree(nc4);
    auto second = root_first ? netcdf::nc4::group_tree(nc4) : netcdf::nc4::root_group(nc4);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(rendered(*first.value()), rendered(netcdf::nc4::build_group_tree(hdf5_of(f), true).value()));
  }
  // With subgroups the root alone is its own record, without them, whichever is built first.
  for (const bool root_first : {true, false}) {
    NetcdfFile f = open_tree("groups.nc");
    const netcdf::Nc4File& nc4 = *netcdf::detail::nc4_file_of(f);
    if (!root_first) {
      ASSERT_TRUE(netcdf::nc4::group_tree(nc4));
    }
    auto root = netcdf::nc4::root_group(nc4);
    auto tree = netcdf::nc4::group_tree(nc4);
    ASSERT_TRUE(root && tree);
    EXPECT_NE(root.value(), tree.value());
    EXPECT_TRUE(root.value()->groups.empty());
    EXPECT_FALSE(tree.value()->groups.empty());
    EXPECT_EQ(rendered(*root.value()), rendered(netcdf::nc4::build_group_tree(hdf5_of(f), false).value()));
  }
}

TEST(Nc4GroupTree, FormatFromTheRootAttributes) {
  const std::vector<std::pair<std::string, NcFormat>> cases = {
      {"basic.nc", NcFormat::Nc4}, {"cdl4.nc", NcFormat::Nc4}, {"cdl7.nc", NcFormat::Nc4Classic},
      {"h5_attrs.h5", NcFormat::Nc4Classic}, {"h5_userblock.h5", NcFormat::Nc4},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(open_tree(name).format(), format) << name;
}

TEST(Nc4GroupTree, WholeTreeRefusals) {
  struct Case {
    std::string file;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"h5_sibling.h5", "invalid data: dataset 'av' references unknown dimension scale address 0x"},
      {"h5_bad_dimlist.h5", "invalid data: dataset 'v' has truncated DIMENSION_LIST metadata"},
      {"h5_dimlist_empty.h5", "invalid data: dataset 'v' has empty DIMENSION_LIST metadata"},
      {"h5_dimlist_unresolved.h5", "invalid data: dataset 'v' has an unresolved DIMENSION_LIST reference"},
      {"h5_dimlist_undefined.h5", "invalid data: dataset 'v' has an unresolved DIMENSION_LIST reference"},
      {"h5_missing_dimlist_sub.h5", "invalid data: dataset 'orphan' is missing required DIMENSION_LIST metadata"},
      {"h5_cycle.h5", "invalid data: group 'back' links back to a group that encloses it (a hard-link cycle)"},
      {"h5_soft_cycle.h5", "invalid data: group 'up' is a soft link to a group that encloses it (a soft-link cycle)"},
  };
  for (const Case& c : cases) {
    const std::string got = tree_error(c.file, true);
    EXPECT_EQ(got.substr(0, c.message_start.size()), c.message_start) << c.file << ": " << got;
  }
  // The root alone of a file whose faults lie in subgroups builds.
  for (const std::string file : {"h5_missing_dimlist_sub.h5", "h5_cycle.h5", "h5_soft_cycle.h5", "h5_sibling.h5"}) {
    EXPECT_EQ(tree_error(file, false), "<built>") << file;
  }
  // Variable lookups report the build failure each time: a failed build is not kept.
  NetcdfFile f = open_tree("h5_bad_dimlist.h5");
  for (int i = 0; i < 2; ++i) {
    auto v = netcdf::detail::FileAccess::backend(f)->find_variable("v");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "invalid data: dataset 'v' has truncated DIMENSION_LIST metadata");
  }
  EXPECT_FALSE(f.variable("v"));
}

// A variable whose object header fails its checksum is no absent variable: both builds fail with the
// header's own error behind the member's name, and so does every lookup, of it or of another variable.
TEST(Nc4GroupTree, AVariableWhoseHeaderDoesNotReadFailsTheMetadata) {
  const std::string src = nc4test::fixture("basic.nc");
  std::string bytes = nc4test::read_text(src);
  {
    NetcdfFile f = open_tree("basic.nc");
    auto member = hdf5::root_group(hdf5_of(f)).member("count");
    ASSERT_TRUE(member.ok() && member.value());
    // The last byte of the header's first chunk (version 2: signature, version, flags, optional times and
    // attribute phase values, then the chunk's size), just before its checksum.
    const uint64_t a = member.value()->address;
    const auto flags = static_cast<uint8_t>(bytes.at(a + 5));
    const uint64_t at = a + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const unsigned width = 1u << (flags & 3);
    uint64_t size = 0;
    for (unsigned i = width; i-- > 0;) size = size << 8 | static_cast<uint8_t>(bytes.at(at + i));
    bytes.at(at + width + size - 1) ^= 0x01;
  }
  const std::string damaged = nc4test::fixture("basic.nc") + ".count_checksum.nc";
  {
    std::ofstream out(damaged, std::ios::binary);
    out << bytes;
  }
  auto opened = NetcdfFile::open(damaged);
  ASSERT_TRUE(opened) << opened.error().message();
  const NetcdfFile& f = opened.value();
  const std::string want = "HDF5 error: count: checksum mismatch: expected 0x";
  for (const bool recursive : {true, false}) {
    auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), recursive);
    ASSERT_FALSE(tree) << recursive;
    EXPECT_EQ(tree.error().message().substr(0, want.size()), want) << tree.error().message();
  }
  for (const char* name : {"count", "T", "nothere"}) {
    SCOPED_TRACE(name);
    auto v = netcdf::detail::FileAccess::backend(f)->find_variable(name);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().kind(), netcdf::NcError::Kind::VariableNotFound);
    EXPECT_EQ(v.error().message().substr(0, want.size()), want) << v.error().message();
    auto looked = f.lookup(name);
    ASSERT_FALSE(looked.ok());
    EXPECT_NE(looked.error().message().find(want), std::string::npos) << looked.error().message();
  }
}

// The names of a group's members in the HDF5 listing's order, those starting with `prefix` only.
std::vector<std::string> listed(const hdf5::Group& g, const std::string& prefix) {
  auto members = g.members();
  EXPECT_TRUE(members.ok());
  std::vector<std::string> out;
  for (const auto& m : members.value()) {
    if (m.name.starts_with(prefix)) out.push_back(m.name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(Nc4GroupTree, ManyVariablesKeepTheListingOrderAndReportTheFirstFault) {
  {
    NetcdfFile f = open_tree("many.nc");
    auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), true);
    ASSERT_TRUE(tree) << tree.error().message();
    const hdf5::Group root = hdf5::root_group(hdf5_of(f));
    auto sub = root.group("sub");
    ASSERT_TRUE(sub.ok());
    ASSERT_EQ(tree.value().groups.size(), 1u);
    // The listing itself is the library's own order of the links (their name index's).
    const auto native = nc4test::lines_of(nc4test::read_text(nc4test::fixture("many.nc.links")));
    ASSERT_EQ(native.size(), 2u);
    EXPECT_EQ(joined(listed(root, "")), native[0]);
    EXPECT_EQ(joined(listed(sub.value(), "")), native[1]);
    const std::vector<std::pair<const netcdf::NcGroup*, const hdf5::Group*>> groups = {
        {&tree.value(), &root}, {&tree.value().groups[0], &sub.value()}};
    for (const auto& [nc, h5] : groups) {
      std::vector<std::string> names;
      for (const auto& v : nc->variables) names.push_back(v.name);
      EXPECT_EQ(names.size(), 150u) << nc->name;
      EXPECT_EQ(names, listed(*h5, "V")) << nc->name;
    }
    // The root alone is the same build: the same variables in the same order.
    auto alone = netcdf::nc4::root_group(*netcdf::detail::nc4_file_of(f));
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(rendered(*alone.value()), rendered(netcdf::nc4::build_group_tree(hdf5_of(f), false).value()));
  }
  // Three variables broken; every build reports the one listed first, each time it is asked.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"V017", "is missing required DIMENSION_LIST metadata"},
      {"V088", "has truncated DIMENSION_LIST metadata"},
      {"V131", "is missing required DIMENSION_LIST metadata"}};
  NetcdfFile f = open_tree("many_broken.h5");
  std::string first;
  for (const std::string& name : listed(hdf5::root_group(hdf5_of(f)), "V")) {
    for (const auto& [broken, fault] : faults) {
      if (first.empty() && name == broken) first = "invalid data: dataset '" + broken + "' " + fault;
    }
  }
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tree_error("many_broken.h5", true), first);
    EXPECT_EQ(tree_error("many_broken.h5", false), first);
    auto v = netcdf::detail::FileAccess::backend(f)->find_variable("V000");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), first);
  }
}

TEST(Nc4GroupTree, ScalesCoordinatesAndCrossGroupReferences) {
  {
    NetcdfFile f = open_tree("h5_scales.h5");
    auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), true);
    ASSERT_TRUE(tree) << tree.error().message();
    const auto& g = tree.value();
    // Ordered by _Netcdf4Dimid 0, 1, 2, then the scale without one; the hidden scale takes its dataset's
    // name, the others their NAME.
    std::vector<std::string> dims;
    for (const auto& d : g.dimensions) {
      dims.push_back(d.name + "=" + std::to_string(d.len) + (d.is_unlimited ? "U" : ""));
    }
    EXPECT_EQ(dims, (std::vector<std::string>{"b=3", "lat=4", "a=2", "z=0U"}));
    // Scales that are not marked dimension-only are coordinate variables on themselves.
    std::vector<std::string> vars;
    for (const auto& v : g.variables) {
      std::string line = v.name + "(";
      for (const auto& d : v.dimensions) line += d.name + (d.is_unlimited ? "*" : "") + ",";
      vars.push_back(line + ")");
    }
    std::sort(vars.begin(), vars.end());
    EXPECT_EQ(vars, (std::vector<std::string>{"a(a,)", "c(lat,)", "v(b*,lat,a,)", "z(z*,)"}));
    const netcdf::NcVariable* v = g.find_variable_by_path("v");
    ASSERT_NE(v, nullptr);
    // Unlimited through the dataset's own maximum size, although its scale is fixed.
    EXPECT_TRUE(v->is_record);
    EXPECT_EQ(v->data_size, 3u * 4 * 2 * 4);
    EXPECT_EQ(v->record_size, 4u * 2 * 4);
  }
  {
    NetcdfFile f = open_tree("h5_cross_group.h5");
    auto tree = netcdf::nc4::build_group_tree(hdf5_of(f), true);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree.value().groups.size(), 1u);
    const auto& g = tree.value().groups[0];
    ASSERT_EQ(g.variables.size(), 1u);
    ASSERT_EQ(g.variables[0].dimensions.size(), 1u);
    EXPECT_EQ(g.variables[0].dimensions[0].name, "x");
    ASSERT_EQ(g.dimensions.size(), 1u);  // inherited from the root
    EXPECT_EQ(g.dimensions[0].name, "x");
  }
}

TEST(Nc4GroupTree, RootAttributesOfEveryForm) {
  NetcdfFile f = open_tree("h5_attrs.h5");
  auto attrs = f.global_attributes();
  ASSERT_TRUE(attrs) << attrs.error().message();
  std::vector<std::string> lines;
  for (const auto& a : attrs.value()) lines.push_back(nc4test::attr_line(a));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "attr CLASS_ Int 1",
                       "attr _Netcdf4Coordinate Int 2",
                       "attr be_doubles Double 1.5 -2.5",
                       "attr be_short Short 300",
                       "attr be_uint UInt 4000000000",
                       "attr fixed_one Char \"padded\"",
                       "attr fixed_strings Strings \"ab\" \"cdef\"",
                       "attr null_float Float",
                       "attr vlen_one Char \"single\"",
                       "attr vlen_strings Strings \"one\" \"two\" \"three\"",
                   }));
}

TEST(Nc4GroupTree, HiddenNamesAreExact) {
  for (const std::string name : {"NAME", "CLASS", "_nc3_strict", "_NCProperties", "_Netcdf4Dimid", "DIMENSION_LIST",
                                 "REFERENCE_LIST", "_Netcdf4Coordinates"}) {
    EXPECT_TRUE(netcdf::nc4::is_hidden_attribute(name)) << name;
  }
  for (const std::string name : {"name", "Name", "CLASS_", "_Netcdf4Coordinate", "", "NAM", "DIMENSION_LIST "}) {
    EXPECT_FALSE(netcdf::nc4::is_hidden_attribute(name)) << name;
  }
}

// An attribute of a type the view does not carry fails the reads that ask for its owner's attributes and
// nothing else: the tree builds, the values read, and the other variables' attributes are what ncdump
// shows of them. (ncdump hides the compound and enum attributes and widens the 2-byte float; the view
// says the three rather than hand out a list that is not the file's.)
TEST(Nc4GroupTree, AttributesTheViewDoesNotCarryFailOnlyTheirOwnersAttributes) {
  for (const char* file : {"compound_attr.nc", "odd_attrs.nc"}) EXPECT_EQ(tree_error(file, true), "<built>") << file;

  NetcdfFile weird = open_tree("compound_attr.nc");
  auto v = weird.variable("v");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->attribute("weird").error().message(),
            "NetCDF read error: invalid data: attribute 'weird' of v is a compound attribute, which the netCDF view "
            "does not carry");
  EXPECT_EQ(v->read_f64().value().values(), (std::vector<double>{1.0, 2.0}));

  NetcdfFile f = open_tree("odd_attrs.nc");
  const std::string dump = nc4test::read_text(nc4test::fixture("odd_attrs.ncdump"));
  auto plain = f.variable("plain");
  ASSERT_TRUE(plain.has_value());
  auto plain_attributes = plain->attributes();
  ASSERT_TRUE(plain_attributes) << plain_attributes.error().message();
  ASSERT_EQ(plain_attributes.value()->size(), 1u);
  EXPECT_EQ(plain_attributes.value()->front().name, "units");
  EXPECT_EQ(*plain_attributes.value()->front().value.as_text(), "K");
  EXPECT_NE(dump.find("\t\tplain:units = \"K\" ;\n\tfloat odd(n) ;"), std::string::npos) << dump;

  auto odd = f.variable("odd");
  ASSERT_TRUE(odd.has_value());
  // The first of the three, in the order they were added; every lookup fails, a carried one too.
  const std::string odd_text =
      "NetCDF read error: invalid data: attribute 'cmp' of odd is a compound attribute, which the netCDF view does "
      "not carry";
  EXPECT_EQ(odd->attributes().error().message(), odd_text);
  EXPECT_EQ(odd->attribute("scale_factor").error().message(), odd_text);
  EXPECT_EQ(odd->read_f64().value().values(), (std::vector<double>{4.0, 5.0, 6.0}));
  EXPECT_NE(dump.find("odd:scale_factor = 2.f ;"), std::string::npos) << dump;

  EXPECT_EQ(f.global_attributes().error().message(),
            "NetCDF read error: invalid data: attribute 'groot' of the root group is a 2-byte floating-point "
            "attribute, which the netCDF view does not carry");
  EXPECT_NE(dump.find(":title = \"t\" ;"), std::string::npos) << dump;
}

}  // namespace
