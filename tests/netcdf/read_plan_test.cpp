// A read plan works out, for each read declared to it, the chunks the read takes (the stored chunks of the
// window its selection touches) and those of them it decodes ahead; the read then copies those chunks
// without working its window out again, and returns what the producer reads. Fixtures: netCDF4-python
// writes the file, h5py lists its stored chunks (tests/fixtures/nc4_read_plans.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/planned_chunks.h"
#include "hdf5/hdf5.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/read_plan.h"
#include "tests/support/generated_fixtures.h"

namespace {

using common::AxisSelection;
using common::Selection;
using S = AxisSelection;

const std::string& plan_fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("nc4_read_plans", "nc4_read_plans.py", {"nc4_read_plans.py"});
  return dir;
}

// The values netCDF4 reads, with their extents.
struct ProducerArray {
  std::vector<uint64_t> shape;
  std::vector<double> values;
};

ProducerArray producer_values(const std::string& name) {
  std::ifstream f(plan_fixtures() + "/" + name + ".f64", std::ios::binary);
  uint32_t rank = 0;
  f.read(reinterpret_cast<char*>(&rank), 4);
  ProducerArray a;
  a.shape.resize(rank);
  f.read(reinterpret_cast<char*>(a.shape.data()), rank * 8);
  uint64_t n = 1;
  for (uint64_t e : a.shape) n *= e;
  a.values.resize(n);
  f.read(reinterpret_cast<char*>(a.values.data()), static_cast<std::streamsize>(n * 8));
  return a;
}

// One selection of the producer's values, row-major.
std::vector<double> producer_selection(const ProducerArray& a, const Selection& sel) {
  std::vector<std::vector<uint64_t>> positions(sel.size());
  for (size_t i = 0; i < sel.size(); ++i) {
    if (sel[i].is_index()) {
      positions[i].push_back(sel[i].start);
    } else {
      for (uint64_t p = sel[i].start; p < std::min(sel[i].stop, a.shape[i]); p += sel[i].step) positions[i].push_back(p);
    }
  }
  std::vector<double> out;
  std::vector<size_t> idx(sel.size(), 0);
  for (const auto& p : positions) {
    if (p.empty()) return out;
  }
  for (;;) {
    uint64_t at = 0;
    for (size_t i = 0; i < sel.size(); ++i) at = at * a.shape[i] + positions[i][idx[i]];
    out.push_back(a.values[at]);
    size_t k = sel.size();
    while (k-- > 0) {
      if (++idx[k] < positions[k].size()) break;
      idx[k] = 0;
      if (k == 0) return out;
    }
  }
}

// A stored chunk as h5py lists it: element offsets, byte address, stored size.
using StoredChunk = std::tuple<std::vector<uint64_t>, uint64_t, uint64_t>;

std::vector<StoredChunk> producer_chunks(const std::string& name, size_t rank) {
  std::ifstream f(plan_fixtures() + "/" + name + ".chunks");
  std::vector<StoredChunk> out;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::vector<uint64_t> offsets(rank);
    for (auto& o : offsets) in >> o;
    uint64_t address = 0, size = 0;
    in >> address >> size;
    out.emplace_back(offsets, address, size);
  }
  return out;
}

// Whether the chunk at `offsets` of extents `chunk` lies in the window of a selection of at least one
// element: on every axis, between the chunk of its first position and the chunk of the last position its
// slice may reach (the stop clamped to the length, whatever the step).
bool chunk_in_window(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& chunk,
                     const std::vector<uint64_t>& shape, const Selection& sel) {
  for (size_t i = 0; i < sel.size(); ++i) {
    const uint64_t first = sel[i].start;
    const uint64_t last = sel[i].is_index() ? first : std::min(sel[i].stop, shape[i]) - 1;
    if (first >= std::min(sel[i].stop, shape[i]) && sel[i].is_slice()) return false;
    if (offsets[i] / chunk[i] < first / chunk[i] || offsets[i] / chunk[i] > last / chunk[i]) return false;
  }
  return true;
}

struct PlannedVariable {
  const char* name;
  std::vector<uint64_t> chunk;
  bool stored_as_decoded;  // no filter: a unit-step read copies from the file, nothing decoded ahead
};

const std::vector<PlannedVariable>& planned_variables() {
  static const std::vector<PlannedVariable> v = {
      {"deflated", {1, 2, 4, 5}, false},  // edge chunks on both horizontal axes
      {"plain", {1, 3, 10, 12}, true},
      {"partial", {1, 2, 5, 6}, false},  // levels 4 and 5 never written: no stored chunk
  };
  return v;
}

const std::vector<Selection>& planned_selections() {
  static const std::vector<Selection> s = {
      {S::Index(0), S::Index(3), S::All(), S::All()},                       // a level
      {S::Index(0), S::Slice(1, 4), S::Slice(3, 9), S::Slice(4, 11)},       // a block across chunks
      {S::Index(0), S::Slice(0, 6, 2), S::Slice(1, 10, 3), S::All()},       // steps above 1
      {S::Index(0), S::Index(5), S::Slice(8, 10), S::Slice(10, 12)},        // a corner of one chunk
      {S::Index(0), S::Slice(2, 2), S::All(), S::All()},                    // nothing selected
      {S::All(), S::All(), S::All(), S::All()},                             // the whole variable
  };
  return s;
}

bool unit_step(const Selection& sel) {
  for (const auto& a : sel) {
    if (a.is_slice() && a.step != 1) return false;
  }
  return true;
}

TEST(ReadPlanChunks, EachReadIsPlannedTheStoredChunksOfItsWindow) {
  auto file = netcdf::NetcdfFile::open(plan_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  netcdf::ReadPlan plan(*file);
  ASSERT_TRUE(plan.needed());
  struct Declared {
    const PlannedVariable* variable;
    Selection selection;
  };
  std::vector<Declared> declared;
  std::vector<netcdf::NetcdfVariable> handles;
  for (const auto& v : planned_variables()) {
    auto var = file->variable(v.name);
    ASSERT_TRUE(var.has_value()) << v.name;
    handles.push_back(*var);
    for (const auto& sel : planned_selections()) {
      plan.read(*var, sel);
      plan.end_step();
      declared.push_back({&v, sel});
    }
  }
  plan.start();
  for (size_t i = 0; i < declared.size(); ++i) {
    const auto& [v, sel] = declared[i];
    SCOPED_TRACE(std::string(v->name) + " read " + std::to_string(i));
    const ProducerArray producer = producer_values(v->name);
    std::set<StoredChunk> want;
    for (const StoredChunk& c : producer_chunks(v->name, producer.shape.size())) {
      if (chunk_in_window(std::get<0>(c), v->chunk, producer.shape, sel)) want.insert(c);
    }
    const hdf5::PlannedChunks* planned = netcdf::detail::planned_chunks(plan, i);
    std::set<StoredChunk> got;
    if (planned != nullptr) {
      for (const hdf5::ChunkLocation& loc : planned->locations) {
        got.emplace(std::vector<uint64_t>(loc.offsets.begin(), loc.offsets.begin() + producer.shape.size()),
                    loc.address, loc.size);
      }
      EXPECT_EQ(got.size(), planned->locations.size()) << "a chunk planned twice";
    }
    EXPECT_EQ(got, want);
    const size_t decoded = v->stored_as_decoded && unit_step(sel) ? 0 : want.size();
    EXPECT_EQ(netcdf::detail::planned_decodes(plan, i), decoded);
  }
}

TEST(ReadPlanChunks, PlannedReadsTakeTheirPlannedChunksAndReadTheProducersValues) {
  auto file = netcdf::NetcdfFile::open(plan_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const auto& h5 = netcdf::detail::nc4_file_of(*file)->hdf5;
  std::vector<netcdf::NetcdfVariable> handles;
  netcdf::ReadPlan plan(*file);
  size_t reads = 0;
  for (const auto& v : planned_variables()) {
    auto var = file->variable(v.name);
    ASSERT_TRUE(var.has_value()) << v.name;
    handles.push_back(*var);
    for (const auto& sel : planned_selections()) {
      plan.read(*var, sel);
      ++reads;
    }
    plan.end_step();
  }
  plan.start();
  std::vector<double> out;
  for (size_t k = 0; k < handles.size(); ++k) {
    const char* name = planned_variables()[k].name;
    const ProducerArray producer = producer_values(name);
    for (const auto& sel : planned_selections()) {
      auto shape = handles[k].read_f64(sel, out);
      ASSERT_TRUE(shape.ok()) << name << ": " << shape.error().message();
      EXPECT_EQ(out, producer_selection(producer, sel)) << name;
    }
    // A read that worked out its window would have listed it in the dataset's location cache.
    auto dataset = hdf5::open_dataset(h5, name);
    ASSERT_TRUE(dataset.ok());
    EXPECT_EQ(hdf5::detail::caches(*dataset).location_cache.size(), 0u) << name << ": a planned read worked out its window again";
  }
  EXPECT_EQ(netcdf::detail::plan_tally(plan).followed, reads);
}

TEST(ReadPlanChunks, ReadsOutsideThePlanWorkOutTheirOwnWindow) {
  auto file = netcdf::NetcdfFile::open(plan_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto var = file->variable("deflated");
  ASSERT_TRUE(var.has_value());
  const Selection planned_read = {S::Index(0), S::Index(3), S::All(), S::All()};
  const Selection other = {S::Index(0), S::Slice(1, 4), S::Slice(3, 9), S::Slice(4, 11)};
  netcdf::ReadPlan plan(*file);
  plan.read(*var, planned_read);
  plan.start();
  std::vector<double> out;
  // Not the read the plan holds next: read as without a plan, the producer's values all the same.
  ASSERT_TRUE(var->read_f64(other, out).ok());
  const ProducerArray producer = producer_values("deflated");
  EXPECT_EQ(out, producer_selection(producer, other));
  auto dataset = hdf5::open_dataset(netcdf::detail::nc4_file_of(*file)->hdf5, "deflated");
  ASSERT_TRUE(dataset.ok());
  EXPECT_EQ(hdf5::detail::caches(*dataset).location_cache.size(), 1u);
  ASSERT_TRUE(var->read_f64(planned_read, out).ok());
  EXPECT_EQ(out, producer_selection(producer, planned_read));
  EXPECT_EQ(netcdf::detail::plan_tally(plan).followed, 1u);
}

TEST(ReadPlanChunks, ContiguousVariablesArePlannedNoChunks) {
  auto file = netcdf::NetcdfFile::open(plan_fixtures() + "/plans.nc");
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto var = file->variable("flat");
  ASSERT_TRUE(var.has_value());
  const Selection sel = {S::Slice(1, 5), S::All(), S::Slice(2, 12, 5)};
  netcdf::ReadPlan plan(*file);
  plan.read(*var, sel);
  plan.start();
  EXPECT_EQ(netcdf::detail::planned_chunks(plan, 0), nullptr);
  EXPECT_EQ(netcdf::detail::planned_decodes(plan, 0), 0u);
  std::vector<double> out;
  ASSERT_TRUE(var->read_f64(sel, out).ok());
  EXPECT_EQ(out, producer_selection(producer_values("flat"), sel));
}

}  // namespace
