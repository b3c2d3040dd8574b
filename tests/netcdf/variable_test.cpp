// Variable handles: dimension resolution, selection checks, the slab plan, and whole reads as f64 that
// go through it; plus the resolution of zero-length dimensions from dataset extents.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/unlimited_dimensions.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/variable.h"
#include "tests/netcdf/fixtures.h"

namespace {

using common::AxisSelection;
using common::Selection;
using netcdf::NcDimension;
using netcdf::NcGroup;
using netcdf::NcVariable;
using netcdf::NetcdfError;
using netcdf::NetcdfFile;
using netcdf::detail::SlabPlan;
using S = AxisSelection;

// Selected flat indexes, enumerated the plain way.
std::vector<uint64_t> picked_values(const std::vector<uint64_t>& lens, const Selection& sel) {
  // Starts from a single empty prefix, so a selection of rank zero gives {0}: one element, the
  // same count of 1 that validate_selection gives for no axes.
  std::vector<uint64_t> out{0};
  for (size_t i = 0; i < lens.size(); ++i) {
    std::vector<uint64_t> next;
    // The capacity is only an upper estimate. A slice step of zero must not get here: it would
    // divide by zero in this line, and the loop below would never advance.
    next.reserve(out.size() * (sel[i].is_index() ? 1 : std::min(lens[i], sel[i].stop) / sel[i].step + 1));
    for (uint64_t base : out) {
      if (sel[i].is_index()) {
        // Row-major numbering: each axis multiplies the prefix by its length and adds the
        // position. With lens {3, 7, 600000}, index 2 on axis 0 and 3 on axis 1 give 2 * 7 + 3 =
        // 17, and the last axis then starts at 17 * 600000.
        next.push_back(base * lens[i] + sel[i].start);
        continue;
      }
      // The stop is cut to the axis length, so kToEnd or a stop past the end picks no position
      // outside the axis.
      for (uint64_t p = sel[i].start; p < std::min(sel[i].stop, lens[i]); p += sel[i].step) {
        next.push_back(base * lens[i] + p);
      }
    }
    out = std::move(next);
  }
  return out;
}

TEST(ValidateSelection, CountsAndMessages) {
  struct Case {
    std::vector<uint64_t> lens;
    Selection sel;
    // Set when the selection is valid; otherwise the call must fail with exactly the message
    // below.
    std::optional<uint64_t> count;
    std::string message;
  };
  // Slice(0, 10, 3) picks 0, 3, 6 and 9, hence 4. Slice(9, 1000, 5) is cut at 10 and keeps only 9.
  // A start equal to the length is an empty selection, while a start one further is an error. The
  // last case asks for 2^40 * 2^30 = 2^70 elements, more than 64 bits hold, so it must fail
  // instead of wrapping to a small count.
  const std::vector<Case> cases = {
      {{10}, {S::Slice(0, 10, 3)}, 4, ""},
      {{10}, {S::Slice(10, S::kToEnd)}, 0, ""},
      {{10}, {S::Slice(2, 1)}, 0, ""},
      {{10}, {S::Slice(9, 1000, 5)}, 1, ""},
      {{10, 20}, {S::Index(9), S::All()}, 20, ""},
      {{}, {}, 1, ""},
      {{10}, {S::Slice(11, S::kToEnd)}, std::nullopt, "invalid selection for v: slice start 11 is out of bounds for axis 0 with length 10"},
      {{10, 3}, {S::All(), S::Index(3)}, std::nullopt, "invalid selection for v: index 3 is out of bounds for axis 1 with length 3"},
      {{10, 3}, {S::All(), S::Slice(0, 3, 0)}, std::nullopt, "invalid selection for v: axis 1 has a zero slice step"},
      {{10, 3}, {S::All()}, std::nullopt, "invalid selection for v: selection has 1 dimensions but variable has 2"},
      {{1ull << 40, 1ull << 30}, {S::All(), S::All()}, std::nullopt,
       "array shape for v overflows its element count: [1099511627776, 1073741824]"},
  };
  for (const auto& c : cases) {
    auto r = netcdf::detail::validate_selection("v", c.lens, c.sel);
    if (c.count) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value(), *c.count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The whole variable has 24 * 50 * 300 * 600 = 216000000 elements. One step of axis 1 covers 300 *
// 600 = 180000 of them, so a slab of 5 steps holds 900000. The 50 steps make 10 slabs for each
// index of axis 0, and 24 * 10 = 240 in all.
TEST(SlabPlan, WorkedExample) {
  const std::vector<uint64_t> lens = {24, 50, 300, 600};
  auto plan = SlabPlan::make("QCLOUD", lens, Selection(4, S::All()));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan.value().batched());
  EXPECT_EQ(plan.value().split_axis(), 1u);
  EXPECT_EQ(plan.value().slab_length(), 5u);
  uint64_t n = 0;
  // The plan keeps its own position: each call hands out the next slab, and an empty result ends
  // the walk.
  while (auto slab = plan.value().next_slab()) {
    ASSERT_EQ(slab->size(), 4u);
    // Axes before the split axis are fixed to one index, and the last of them advances after 10
    // slabs. Slab 37, for example, has index 3 on axis 0 and the slice 35 to 40 on axis 1.
    EXPECT_EQ((*slab)[0], S::Index(n / 10));
    EXPECT_EQ((*slab)[1], S::Slice(5 * (n % 10), 5 * (n % 10) + 5, 1));
    EXPECT_EQ((*slab)[2], S::Slice(0, 300, 1));
    EXPECT_EQ((*slab)[3], S::Slice(0, 600, 1));
    auto count = netcdf::detail::validate_selection("QCLOUD", lens, *slab);
    ASSERT_TRUE(count);
    EXPECT_EQ(count.value(), 900000u);
    ++n;
  }
  EXPECT_EQ(n, 240u);
}

TEST(SlabPlan, SmallSelectionsAreOneCall) {
  auto plan = SlabPlan::make("T2", {300, 600}, Selection(2, S::All()));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan.value().batched());
  auto slab = plan.value().next_slab();
  ASSERT_TRUE(slab);
  // The open-ended All() comes back with its stop replaced by the axis length, even when nothing
  // is split.
  EXPECT_EQ(*slab, (Selection{S::Slice(0, 300), S::Slice(0, 600)}));
  EXPECT_FALSE(plan.value().next_slab());

  // A start equal to the length selects nothing, and the plan then yields no slab at all rather
  // than one empty slab, so a caller's loop makes no read.
  auto empty = SlabPlan::make("T2", {300, 600}, {S::Slice(300, S::kToEnd), S::All()});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty.value().next_slab());
}

TEST(SlabPlan, SlabsCoverTheSelectionInOrder) {
  struct Case {
    std::vector<uint64_t> lens;
    Selection sel;
  };
  // The selections hold between 1199990 elements (2 * 599995, the fourth) and 1800000 (3 * 600000,
  // the second), so each has to be split. Between them they put steps, single indexes and offset
  // starts on different axes, before and after the split.
  const std::vector<Case> cases = {
      {{3000, 1000}, {S::Slice(1, 3000, 2), S::All()}},
      {{3, 7, 600000}, {S::All(), S::Index(3), S::All()}},
      {{5, 1100, 400}, {S::Slice(0, 5, 2), S::Slice(3, 1100, 1), S::Slice(0, 400, 1)}},
      {{2, 3, 600000}, {S::All(), S::Index(1), S::Slice(5, S::kToEnd, 1)}},
      {{4, 3, 2, 200000}, {S::Slice(1, 4, 1), S::All(), S::All(), S::Slice(0, 200000, 3)}},
  };
  for (const auto& c : cases) {
    auto plan = SlabPlan::make("v", c.lens, c.sel);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan.value().batched());
    std::vector<uint64_t> joined;
    size_t slabs = 0;
    while (auto slab = plan.value().next_slab()) {
      // Slabs are expressed in the variable's own axes, not relative to the selection, so they are
      // checked against the full lengths.
      auto n = netcdf::detail::validate_selection("v", c.lens, *slab);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_LE(n.value(), netcdf::detail::SLAB_ELEMENT_LIMIT);
      EXPECT_GT(n.value(), 0u);
      const auto part = picked_values(c.lens, *slab);
      joined.insert(joined.end(), part.begin(), part.end());
      ++slabs;
    }
    EXPECT_GT(slabs, 1u);
    // Comparing the joined sequence, not just its size, catches a gap, an overlap and slabs handed
    // out in the wrong order.
    EXPECT_EQ(joined, picked_values(c.lens, c.sel));
  }
}

TEST(NetcdfVariable, LargeReadsAreSlabbedAndExact) {
  for (const std::string name : {"large_nc3.nc", "large_nc5.nc"}) {
    auto f = NetcdfFile::open(nctest::fixture(name));
    ASSERT_TRUE(f) << f.error().message();
    auto big = f.value().variable("big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->shape(), (std::vector<uint64_t>{3, 700, 600}));
    auto a = big->read_f64();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a.value().shape(), (std::vector<uint64_t>{3, 700, 600}));
    ASSERT_EQ(a.value().size(), 1260000u);
    for (uint64_t k = 0; k < a.value().size(); ++k) {
      // The expected value is computed from the flat index k, so a slab copied to the wrong offset
      // shows up here. FAIL leaves at the first mismatch, which avoids running an assertion for
      // each of the 1260000 elements.
      if (a.value()[k] != nctest::formula_f4(k)) FAIL() << name << " element " << k;
    }
    auto fixed = f.value().variable("big_fixed")->read_f64();
    ASSERT_TRUE(fixed);
    for (uint64_t k = 0; k < fixed.value().size(); ++k) {
      if (fixed.value()[k] != nctest::formula_f8(k)) FAIL() << name << " fixed element " << k;
    }
  }
}

TEST(NetcdfVariable, HandleCarriesNameDimensionsAttributes) {
  auto f = NetcdfFile::open(nctest::fixture("wrf_nc6.nc"));
  ASSERT_TRUE(f);
  auto v = f.value().variable("/HGT/");  // paths are looked up with slashes trimmed
  ASSERT_TRUE(v);
  // Trimming serves the lookup only; the handle keeps the name as the caller spelled it.
  EXPECT_EQ(v->name(), "/HGT/");
  EXPECT_EQ(v->nc_type_kind(), netcdf::NcType::Kind::Short);
  ASSERT_EQ(v->dimensions().size(), 2u);
  EXPECT_EQ(v->dimensions()[0].name, "south_north");
  // Three outcomes are possible: an error, a null pointer for an attribute that is absent (as for
  // "missing" below), or a pointer to it. The null check must stop the test because the next lines
  // dereference it.
  ASSERT_NE(v->attribute("scale_factor").value(), nullptr);
  EXPECT_EQ(v->attribute("scale_factor").value()->value.first_f64(), 0.5);
  EXPECT_EQ(v->attribute("add_offset").value()->value.first_f64(), 100.0);
  EXPECT_EQ(v->attribute("missing").value(), nullptr);
  auto t2 = f.value().variable("T2");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->dimensions()[0].len, 2u);
  EXPECT_TRUE(t2->dimensions()[0].is_unlimited);
  EXPECT_FALSE(f.value().variable("g1/T2"));  // classic files have no groups
  // Names are matched by case, and an empty name finds nothing.
  EXPECT_FALSE(f.value().variable("t2"));
  EXPECT_FALSE(f.value().variable(""));
  auto missing = netcdf::detail::FileAccess::backend(f.value())->find_variable("//g1/T2/");
  ASSERT_FALSE(missing);
  // The message repeats the path as it was asked for, slashes included, whereas a successful
  // lookup returns the variable under its stored name.
  EXPECT_EQ(missing.error().message(), "variable not found: //g1/T2/");
  auto found = netcdf::detail::FileAccess::backend(f.value())->find_variable("//T2/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value()->name, "T2");
}

TEST(NetcdfVariable, HandlesShareTheFilesAttributesAndKeepThem) {
  for (const char* name : {"wrf_nc3.nc", "wrf_nc6.nc"}) {
    SCOPED_TRACE(name);
    // Declared outside the block so that the file object is destroyed at the closing brace while
    // this handle lives on.
    std::optional<netcdf::NetcdfVariable> kept;
    {
      auto f = NetcdfFile::open(nctest::fixture(name));
      ASSERT_TRUE(f);
      auto a = f.value().variable("HGT");
      auto b = f.value().variable("HGT");
      auto found = netcdf::detail::FileAccess::backend(f.value())->find_variable("HGT");
      ASSERT_TRUE(a && b && found);
      // One list, the file's: a lookup copies nothing.
      EXPECT_EQ(a->attributes().value(), b->attributes().value());
      // Addresses are compared, not contents: equal copies would fail.
      EXPECT_EQ(a->attributes().value(), &found.value()->attributes);
      kept = std::move(a);
    }
    // The handle outlives the file it came from and still reads its attributes.
    ASSERT_NE(kept->attribute("scale_factor").value(), nullptr);
    EXPECT_EQ(kept->attribute("scale_factor").value()->value.first_f64(), 0.5);
  }
}

TEST(NetcdfVariable, CharVariableIsNotNumeric) {
  auto f = NetcdfFile::open(nctest::fixture("wrf_nc3.nc"));
  ASSERT_TRUE(f);
  auto times = f.value().variable("Times");
  ASSERT_TRUE(times);
  // The lookup of a character variable succeeds; it is the numeric read that refuses the type.
  auto r = times->read_f64();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NetCDF read error: type mismatch: expected numeric type, got Char");
}

TEST(NetcdfVariable, OverriddenDimensionWithoutHdf5Handle) {
  auto f = NetcdfFile::open(nctest::fixture("wrf_nc3.nc"));
  ASSERT_TRUE(f);
  // The handle is built directly with a length of 5 for Time. There is no dataset extent to
  // confirm that length against, so the read must fail instead of using it.
  netcdf::NetcdfVariable v = netcdf::detail::variable_by_hand(f.value(), "T2", {{"Time", 5, true}}, true, 4);
  auto r = v.read_f64();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetcdfError::Kind::Hdf5Read);
  EXPECT_EQ(r.error().message(), "HDF5 read error: cannot validate overridden dimensions for dataset T2");
}

TEST(ResolveDimension, OverridesAndUnresolved) {
  const std::unordered_map<std::string, uint64_t> overrides = {{"Time", 7}};
  // The three ways a length is settled: a zero unlimited dimension takes its override (7), a
  // nonzero length stands, and a fixed dimension of length zero really is empty and stays 0.
  const std::vector<NcDimension> dims = {{"Time", 0, true}, {"x", 3, false}, {"empty", 0, false}};
  auto lens = netcdf::detail::resolve_dimension_lengths(dims, overrides);
  ASSERT_TRUE(lens);
  EXPECT_EQ(lens.value(), (std::vector<uint64_t>{7, 3, 0}));
  // Without an override, a zero unlimited length is an error; taking it as 0 would pass off
  // unknown data as an empty variable.
  auto unresolved = netcdf::detail::resolve_dimension_lengths({{"x", 3, false}, {"Time", 0, true}}, {});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "unlimited dimension Time has an unresolved zero length");
  // True only when one of the given dimensions is named in the map; an empty list or an empty map
  // gives false.
  EXPECT_TRUE(netcdf::detail::has_overridden_dimension(dims, overrides));
  EXPECT_FALSE(netcdf::detail::has_overridden_dimension({{"x", 3, false}}, overrides));
  EXPECT_FALSE(netcdf::detail::has_overridden_dimension({}, overrides));
  EXPECT_FALSE(netcdf::detail::has_overridden_dimension(dims, {}));
}

NcVariable var(const std::string& name, std::vector<NcDimension> dims) {
  NcVariable v;
  v.name = name;
  v.dimensions = std::move(dims);
  return v;
}

NcGroup time_group() {
  NcGroup g;
  g.name = "/";
  const NcDimension time{"Time", 0, true};
  const NcDimension len19{"DateStrLen", 19, false};
  const NcDimension x{"x", 4, false};
  g.dimensions = {time, len19, x};
  // T2 and Times stand before the variables that must outrank them, so a ranking that merely kept
  // this order would fail. "other" does not use Time and must not become a candidate.
  g.variables = {var("T2", {time, x}), var("Times", {time, len19}), var("time", {time}), var("XTIME", {time}),
                 var("other", {x})};
  return g;
}

TEST(UnlimitedDimensions, CandidatesAreOrderedByClassThenCells) {
  const NcGroup g = time_group();
  const auto c = netcdf::detail::unlimited_candidates(g, "Time");
  std::vector<std::string> names;
  for (const auto& u : c) names.push_back(u.variable->name);
  // Times precedes T2 although it has more other cells (19 against 4), so a lower cell count does
  // not by itself put a candidate first.
  EXPECT_EQ(names, (std::vector<std::string>{"time", "XTIME", "Times", "T2"}));
  EXPECT_EQ(c[0].cls, 1);
  EXPECT_EQ(c[1].cls, 1);
  EXPECT_EQ(c[2].other_cells, 19u);
  EXPECT_EQ(c[3].cls, 2);
  EXPECT_EQ(c[3].other_cells, 4u);

  NcGroup h = g;
  // Appended last and still expected first: its name equals the dimension's exactly, while "time"
  // differs in case and stays in class 1.
  h.variables.push_back(var("Time", {{"Time", 0, true}}));
  // The other cells would be 2^40 * 2^40 = 2^80, which 64 bits cannot hold.
  h.variables.push_back(var("huge", {{"a", 1ull << 40, false}, {"Time", 0, true}, {"b", 1ull << 40, false}}));
  const auto d = netcdf::detail::unlimited_candidates(h, "Time");
  EXPECT_EQ(d.front().variable->name, "Time");  // the coordinate variable comes first
  EXPECT_EQ(d.front().cls, 0);
  for (const auto& u : d) EXPECT_NE(u.variable->name, "huge");  // overflowing cells: not a candidate
}

TEST(UnlimitedDimensions, ResolutionFromExtents) {
  const NcGroup g = time_group();
  using Extents = std::map<std::string, std::vector<uint64_t>>;
  struct Case {
    std::string what;
    Extents datasets;
    std::optional<uint64_t> resolved;
    // The datasets asked for, in order, including those that cannot be opened.
    std::vector<std::string> opened;
  };
  // Tied candidates are all consulted before a length is accepted, and a later one is opened only
  // if they settle nothing. In the first case time and XTIME agree on 5, so the 9 of Times is
  // never seen. A disagreement ends the search unresolved instead of passing to Times. So does an
  // extent of another rank than the variable declares: time with {5, 1} stops it before XTIME is
  // opened.
  const std::vector<Case> cases = {
      {"the first tied candidates agree", {{"time", {5}}, {"XTIME", {5}}, {"Times", {9, 19}}}, 5, {"time", "XTIME"}},
      {"tied candidates disagree", {{"time", {5}}, {"XTIME", {6}}}, std::nullopt, {"time", "XTIME"}},
      {"one tied candidate fails to open", {{"XTIME", {5}}, {"Times", {9, 19}}}, 5, {"time", "XTIME"}},
      {"next class decides", {{"Times", {3, 19}}, {"T2", {8, 4}}}, 3, {"time", "XTIME", "Times"}},
      // A candidate without a record (extent 0) is passed over: the next one fixes the key.
      {"zero extent first", {{"time", {0}}, {"XTIME", {5}}}, 5, {"time", "XTIME"}},
      {"zero extent after a record", {{"time", {4}}, {"XTIME", {0}}}, 4, {"time", "XTIME"}},
      {"zero extents only", {{"time", {0}}, {"XTIME", {0}}, {"Times", {0, 19}}, {"T2", {0, 4}}}, std::nullopt,
       {"time", "XTIME", "Times", "T2"}},
      {"rank differs", {{"time", {5, 1}}, {"XTIME", {5}}}, std::nullopt, {"time"}},
      {"no dataset at all", {}, std::nullopt, {"time", "XTIME", "Times", "T2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    const netcdf::detail::DatasetExtents extents = [&](const std::string& name) -> std::optional<std::vector<uint64_t>> {
      // Recorded before the lookup, so that a failed open counts as an attempt too.
      opened.push_back(name);
      auto it = c.datasets.find(name);
      if (it == c.datasets.end()) return std::nullopt;
      return it->second;
    };
    const auto map = netcdf::detail::resolve_unlimited_dimensions(g, extents);
    if (c.resolved) {
      ASSERT_EQ(map.count("Time"), 1u) << c.what;
      EXPECT_EQ(map.at("Time"), *c.resolved) << c.what;
    } else {
      // An unresolved dimension is left out of the map, not entered with length 0.
      EXPECT_EQ(map.count("Time"), 0u) << c.what;
    }
    EXPECT_EQ(opened, c.opened) << c.what;
  }
  // No second handle: nothing is resolved.
  EXPECT_TRUE(netcdf::detail::resolve_unlimited_dimensions(g, netcdf::detail::DatasetExtents()).empty());
}

}  // namespace
