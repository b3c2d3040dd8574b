// The grid check, the record map, the write order and the intermediate file itself (read back by the
// fixture script's independent reader).
#include "apps/brastel/intermediate_writer.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/brastel/grid_check.h"
#include "apps/brastel/record_map.h"
#include "apps/brastel/slab_masking.h"
#include "apps/brastel/vtable.h"
#include "common/worker_pool.h"
#include "tests/support/brastel_slabs.h"
#include "tests/support/files.h"
#include "tests/support/intermediate_file.h"

namespace brastel {
namespace {

using tovra_test::mask_slab;
using tovra_test::write_and_publish_intermediate_file;
using tovra_test::ProjectedSlab;
using tovra_test::slab_to_f32;

// One entry per grid point in each array, row after row: the point in row j and column i of a grid
// nx wide is at j * nx + i.
struct Points {
  std::vector<double> lats, lons, values;
};

// A regular grid: row j at lat0 + j*dlat, column i at lon0 + i*dlon (not folded).
Points regular(uint64_t nx, uint64_t ny, double lat0, double lon0, double dlat, double dlon) {
  Points p;
  for (uint64_t j = 0; j < ny; ++j) {
    for (uint64_t i = 0; i < nx; ++i) {
      // Each coordinate is computed from its index and not by adding steps up, so rounding does
      // not build up over 1440 columns and come near the tolerance of the check.
      p.lats.push_back(lat0 + static_cast<double>(j) * dlat);
      p.lons.push_back(lon0 + static_cast<double>(i) * dlon);
      // The value of a point is its own index, which lets a test see whether the slab kept the
      // order of the points.
      p.values.push_back(static_cast<double>(j * nx + i));
    }
  }
  return p;
}

common::Result<ProjectedSlab, std::string> check(uint64_t nx, uint64_t ny, const Points& p) {
  return ProjectedSlab::from_points(nx, ny, p.lats, p.lons, p.values, 6371.229f);
}

TEST(GridCheck, GlobalQuarterDegree) {
  // 1440 columns of 0.25 degrees run from 0 to 359.75, and 721 rows run from 90 down to -90. The
  // latitude increment must keep its minus sign, since the rows are stored from north to south and
  // start at the first one.
  const Points p = regular(1440, 721, 90, 0, -0.25, 0.25);
  auto r = check(1440, 721, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->grid.startlat, 90.0f);
  EXPECT_EQ(r->grid.startlon, 0.0f);
  EXPECT_EQ(r->grid.deltalat, -0.25f);
  EXPECT_EQ(r->grid.deltalon, 0.25f);
  EXPECT_EQ(r->grid.nx, 1440u);
  EXPECT_EQ(r->grid.ny, 721u);
  EXPECT_EQ(r->grid.iproj, 0);
  EXPECT_EQ(r->grid.earth_radius_km, 6371.229f);
  ASSERT_EQ(r->slab.size(), 1440u * 721u);
  // Index 1441 is row 1, column 1, as 1 * 1440 + 1. Integers of this size are exact in a float, so
  // equality is a fair test.
  EXPECT_EQ(r->slab[1441], 1441.0f);
}

TEST(GridCheck, StartAndIncrements) {
  struct Case {
    double lon0, dlon;
    float startlon, deltalon;
  };
  // The start longitude is brought into the range up to and including 180: 200 becomes -160 and
  // 350 becomes -10, while 180 and -10 stay. The increment keeps its sign, so a westward grid is
  // written with a negative one.
  const Case cases[] = {
      {200, 0.25, -160.0f, 0.25f},  // longitudes 200 .. 559.75 cross 360 and wrap
      {180, 0.5, 180.0f, 0.5f},     // exactly 180 stays
      {-10, 1, -10.0f, 1.0f},
      {350, -0.5, -10.0f, -0.5f},   // westward
  };
  for (const auto& c : cases) {
    const Points p = regular(20, 3, -30, c.lon0, 2, c.dlon);
    auto r = check(20, 3, p);
    ASSERT_TRUE(r.ok()) << c.lon0 << ": " << r.error();
    EXPECT_EQ(r->grid.startlon, c.startlon);
    EXPECT_EQ(r->grid.deltalon, c.deltalon);
    EXPECT_EQ(r->grid.deltalat, 2.0f);
  }
  // 359.75 then 0.0 in row 0: the step wraps to 0.25 and the first step is written as -359.75 + 360.
  Points p = regular(4, 2, 10, 359.75, 1, 0.25);
  // Folding turns the row 359.75, 360, 360.25, 360.5 into 359.75, 0, 0.25, 0.5. Without wrapping,
  // the first step would be -359.75 and the row would look irregular. The start of 359.75 is
  // written as -0.25.
  for (size_t k = 0; k < p.lons.size(); ++k) p.lons[k] = std::fmod(p.lons[k], 360.0);
  auto r = check(4, 2, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->grid.deltalon, 0.25f);
  EXPECT_EQ(r->grid.startlon, -0.25f);
}

TEST(GridCheck, Refusals) {
  // Latitudes 50, 49, 48 and longitudes 10, 12, 14, 16. Point k lies in row k / 4 and column k %
  // 4, which is how the changes below pick their points: index 6 is row 1, column 2, and indices 8
  // to 11 are row 2.
  const Points base = regular(4, 3, 50, 10, -1, 2);
  struct Case {
    const char* what;
    uint64_t nx, ny;
    Points p;
    std::string message;
  };
  // Changes a copy of the base grid, so each case differs from a regular grid in one thing and
  // cases do not affect one another.
  auto with = [&](auto change) {
    Points p = base;
    change(p);
    return p;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // A bad step is reported at the point it starts from: lowering row 2 by 0.25 makes the step 49
  // to 47.75, which is -1.25 at row 1, and moving column 3 by 0.5 gives 2.5 at column 2. Shifting
  // all of row 2 leaves its inner spacing at 2, so only the comparison of column 0 between rows
  // finds it. The shape of 2^33 by 2^33 has a product beyond 64 bits. The 12x1 and 1x12 grids have
  // the right number of points, so they get as far as the size check.
  const std::vector<Case> cases = {
      {"coordinates short", 4, 3, with([](Points& p) { p.lats.pop_back(); }),
       "coordinate arrays do not match the grid shape"},
      {"shape overflows", uint64_t{1} << 33, uint64_t{1} << 33, base, "coordinate arrays do not match the grid shape"},
      {"values short", 4, 3, with([](Points& p) { p.values.pop_back(); }), "value count 11 does not match grid 4x3"},
      {"one row", 12, 1, base, "grid 12x1 is too small to carry an increment"},
      {"one column", 1, 12, base, "grid 1x12 is too small to carry an increment"},
      {"latitude along a row", 4, 3, with([](Points& p) { p.lats[6] += 0.5; }),
       "grid is not uniform lat-lon: latitude varies by 0.500000 deg along row 1 (column 2); a "
       "cylindrical-equidistant row is a parallel.  Writing this projected grid as iproj 0 would silently "
       "mis-georeference every point, so this tool refuses.  Projected products (e.g. Lambert HRRR/RAP/RRFS) are "
       "outside the WPS-intermediate chain; use the mapped native route"},
      {"row spacing", 4, 3, with([](Points& p) { for (int i = 8; i < 12; ++i) p.lats[i] -= 0.25; }),
       "grid is not uniform lat-lon: row spacing moves from -1.000000 to -1.250000 deg at row 1 (a full Gaussian "
       "grid does this).  iproj 0 declares one constant latitude increment, so writing this file would silently "
       "mis-georeference rows away from the corner; this tool refuses rather than guess"},
      {"column moves", 4, 3, with([](Points& p) { for (int i = 8; i < 12; ++i) p.lons[i] += 1.5; }),
       "grid is not uniform lat-lon: longitude of column 0 moves by 1.500000 deg between row 0 and row 2; a "
       "cylindrical-equidistant column is a meridian.  Writing this projected grid as iproj 0 would silently "
       "mis-georeference every point, so this tool refuses"},
      {"longitude spacing", 4, 3, with([](Points& p) { for (int j = 0; j < 3; ++j) p.lons[j * 4 + 3] += 0.5; }),
       "grid is not uniform lat-lon: longitude spacing moves from 2.000000 to 2.500000 deg at row 0, column 2; "
       "iproj 0 declares one constant longitude increment, so this tool refuses rather than mis-georeference"},
      {"NaN latitude", 4, 3, with([&](Points& p) { p.lats[5] = nan; }),
       "grid is not uniform lat-lon: point 5 (row 1, column 1) has no finite coordinates (lat NaN, lon 12); "
       "iproj 0 cannot place it, so this tool refuses"},
      {"infinite longitude", 4, 3, with([&](Points& p) { p.lons[0] = inf; }),
       "grid is not uniform lat-lon: point 0 (row 0, column 0) has no finite coordinates (lat 50, lon inf); "
       "iproj 0 cannot place it, so this tool refuses"},
  };
  for (const auto& c : cases) {
    auto r = check(c.nx, c.ny, c.p);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(GridCheck, ToleranceIsInclusiveAndHugeDifferencesEndAtOnce) {
  Points p = regular(3, 2, 0, 0, 1, 1);
  // The row's latitude is 0, so the difference is the double 1e-4 itself with no rounding from a
  // subtraction. On another latitude this edge case could fall on either side.
  p.lats[1] += 1e-4;  // exactly the tolerance passes
  EXPECT_TRUE(check(3, 2, p).ok());
  p.lats[1] += 1e-6;
  EXPECT_FALSE(check(3, 2, p).ok());
  // A difference of 1e300 degrees would take for ever in steps of 360; it is simply not regular.
  Points far = regular(3, 2, 0, 0, 1, 1);
  // Index 4 is row 1, column 1 in a grid three wide, so the bad step starts at column 0 of row 1,
  // as the message below says.
  far.lons[4] = 1e300;
  auto r = check(3, 2, far);
  ASSERT_FALSE(r.ok());
  // Only the ends of the message are checked, because 1e300 in fixed notation prints hundreds of
  // digits between them.
  EXPECT_NE(r.error().find("longitude spacing moves from 1.000000 to "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(" at row 1, column 0;"), std::string::npos) << r.error();
  // Whole turns are no movement.
  Points turned = regular(3, 2, 0, 0, 1, 1);
  // Moves the whole of row 1 by two million turns. The sums are exact in a double, so what is left
  // after taking out the turns is exactly zero.
  for (int i = 3; i < 6; ++i) turned.lons[i] += 720.0 * 1e6;
  EXPECT_TRUE(check(3, 2, turned).ok());
}

TEST(GridCheck, MaskingOfNonFiniteValues) {
  const std::vector<double> values = {1.0, std::nan(""), std::numeric_limits<double>::infinity(), -1e39, 1e39,
                                      3.4e38, -2.5};
  Slab slab = slab_to_f32(values);
  // The conversion to float leaves bad values as they are, and 1e39, finite as a double, becomes
  // infinite because a float ends near 3.4028e38. Replacing them is the work of mask_slab, so it
  // has to run after the conversion to catch such values too.
  EXPECT_TRUE(std::isnan(slab[1]));
  EXPECT_TRUE(std::isinf(slab[4]));
  // Counts the replaced values: the NaN, the infinity and both 1e39 values. 3.4e38 still fits a
  // float and stays.
  EXPECT_EQ(mask_slab(slab), 4u);
  // The fill value, close to -1e30, is pinned by its bits, since those exact four bytes go into
  // the file.
  const float fill = std::bit_cast<float>(uint32_t{0xF149F2CA});
  EXPECT_EQ(kMaskedValue, fill);
  const Slab want = {1.0f, fill, fill, fill, fill, 3.4e38f, -2.5f};
  // Equality also proves that no NaN is left, since a NaN would make the slabs unequal.
  EXPECT_EQ(slab, want);
}

// Makes a 2x2 record with the same number in all four cells, so two records under one key can be
// told apart by that number.
IntermediateRecord record(const std::string& name, float xlvl, float value = 0.0f) {
  IntermediateRecord r;
  r.field = name;
  r.xlvl = xlvl;
  r.grid.nx = 2;
  r.grid.ny = 2;
  r.slab = {value, value, value, value};
  return r;
}

TEST(RecordMap, KeyOrderReplacementAndFind) {
  RecordMap m;
  const std::pair<const char*, float> keys[] = {{"TT", 50000}, {"T", 100}, {"TT", 100000}, {"SM010040", 200100},
                                                {"SNOW", 200100}, {"SM000010", 200100}, {"TT", 201300}};
  // The keys go in out of order, and an empty result means that nothing was replaced. Iteration
  // must give names in byte order, so "T" comes before "TT" and "SM" before "SN", and rising
  // levels within a name.
  for (const auto& [name, x] : keys) EXPECT_FALSE(m.insert(name, x, record(name, x)).has_value());
  std::vector<std::pair<std::string, float>> order;
  for (const auto& e : m) order.emplace_back(e.first.field, e.first.xlvl);
  const std::vector<std::pair<std::string, float>> want = {{"SM000010", 200100}, {"SM010040", 200100},
                                                           {"SNOW", 200100},     {"T", 100},
                                                           {"TT", 50000},        {"TT", 100000},
                                                           {"TT", 201300}};
  EXPECT_EQ(order, want);
  // The later record wins and the earlier one is handed back.
  auto replaced = m.insert("TT", 50000, record("TT", 50000, 7.0f));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->slab[0], 0.0f);
  // Replacing a record leaves the number of entries at seven.
  EXPECT_EQ(m.size(), 7u);
  ASSERT_NE(m.find("TT", 50000), nullptr);
  EXPECT_EQ(m.find("TT", 50000)->slab[0], 7.0f);
  // Levels must be equal, not merely near: 50001 does not find 50000.
  EXPECT_EQ(m.find("TT", 50001), nullptr);
  EXPECT_EQ(m.find("T", 50000), nullptr);
  // A NaN level compares equal to any level of the name.
  EXPECT_NE(m.find("TT", std::nan("")), nullptr);
  // Write lists keep pointers to records, so later insertions must not move them. "A" sorts before
  // every other key, the place where a container that shifts its elements would move them all.
  const IntermediateRecord* kept = m.find("SNOW", 200100);
  m.insert("A", 1, record("A", 1));
  EXPECT_EQ(kept, m.find("SNOW", 200100));  // entries do not move
}

TEST(WriteList, DescendingLevelsThenVtableOrderAndHeldRecords) {
  // SKIP has a description of one blank, which holds back its records. The other two fields set
  // the order within a level.
  const std::vector<VtableField> fields = {{"TT", "K", "Temperature"}, {"UU", "m s-1", "U"}, {"SKIP", "x", " "}};
  RecordMap m;
  for (float x : {50000.0f, 100000.0f, 201300.0f, 200100.0f}) m.insert("UU", x, record("UU", x));
  for (float x : {100000.0f, 50000.0f, 200100.0f}) m.insert("TT", x, record("TT", x));
  m.insert("SKIP", 200100.0f, record("SKIP", 200100.0f));
  m.insert("SKIP", 50000.0f, record("SKIP", 50000.0f));
  m.insert("NOTDECLARED", 200100.0f, record("NOTDECLARED", 200100.0f));
  // The list only points at the fields and records, so both must stay alive and unchanged in place
  // for as long as it is used.
  const WriteList list = build_write_list(m, fields);
  std::vector<std::pair<std::string, float>> got;
  for (const auto& e : list.entries) got.emplace_back(e.field->name, e.record->xlvl);
  const std::vector<std::pair<std::string, float>> want = {
      {"UU", 201300}, {"TT", 200100}, {"UU", 200100}, {"TT", 100000}, {"UU", 100000}, {"TT", 50000}, {"UU", 50000}};
  // Level comes first, falling from 201300, and Vtable order decides within a level. That puts TT
  // before UU at 200100, although UU was inserted first. The map's own order, by name and rising
  // level, does not show through.
  EXPECT_EQ(got, want);
  // Both SKIP records count as held. NOTDECLARED has no row in the Vtable, so it is left out of
  // the file but not counted here.
  EXPECT_EQ(list.records_held_blank_description, 2u);
  EXPECT_EQ(all_held_message(3),
            "every one of the 3 decoded fields is held back by its Vtable row's blank Description column; refusing "
            "to write an empty intermediate file");
}

std::string temp_path(const std::string& name) { return std::string(::testing::TempDir()) + "brastel_w_" + name; }

using tovra_test::slurp;

// Runs a shell command, collecting its standard output and error; returns the exit status.
int run_command(const std::string& cmd, std::string* out) {
  // Standard error is joined to the output so that a Python traceback ends up in the text shown
  // when the test fails.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // This is the wait status and not the bare exit code. It is zero only when the command ended
  // normally with code 0, which is all the caller tests for.
  return pclose(p);
}

TEST(Writer, TwoByTwoRecordIs248BytesInBigEndianFortranRecords) {
  const VtableField field{"TT", "K", "Temperature"};
  IntermediateRecord rec = record("TT", 85000.0f);
  // The order is nx, ny, projection, start latitude and longitude, latitude and longitude
  // increment, and earth radius.
  rec.grid = {2, 2, 0, 60.0f, -10.0f, -0.5f, 0.25f, 6371.229f};
  rec.slab = {1.0f, -2.0f, kMaskedValue, 3.5f};
  WriteList list;
  list.entries.push_back({&field, &rec});
  const std::string path = temp_path("one.int");
  ASSERT_TRUE(write_and_publish_intermediate_file(path, list, "2024-01-01_00:00:00", "NCEP GFS Analysis").ok());
  const std::string bytes = slurp(path);
  // The payloads of 4, 156, 28, 4 and 16 bytes add up to 208, and ten markers of four bytes add
  // 40. A slab of another size changes only the last record.
  ASSERT_EQ(bytes.size(), 248u);
  // Each byte goes through uint8_t first. Where char is signed, a byte such as 0xF1 would
  // otherwise be extended with ones and spoil the upper bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  // Markers: 4, 156, 28, 4, 16 bytes of payload, each before and after.
  const std::pair<size_t, uint32_t> markers[] = {{0, 4}, {8, 4}, {12, 156}, {172, 156}, {176, 28}, {208, 28},
                                                 {212, 4}, {220, 4}, {224, 16}, {244, 16}};
  for (const auto& [at, n] : markers) EXPECT_EQ(be32(at), n) << at;
  // The version number of the format. The header payload starts at 16 with 24 bytes of date, then
  // a four-byte forecast hour at 40, 32 bytes of source at 44 and nine bytes of field name at 76,
  // each text filled up with blanks.
  EXPECT_EQ(be32(4), 5u);
  EXPECT_EQ(bytes.substr(16, 24), "2024-01-01_00:00:00     ");
  EXPECT_EQ(bytes.substr(44, 32), "NCEP GFS Analysis               ");
  EXPECT_EQ(bytes.substr(76, 9), "TT       ");
  EXPECT_EQ(bytes.substr(180, 8), "SWCORNER");
  EXPECT_EQ(be32(216), 0u);
  EXPECT_EQ(be32(228), std::bit_cast<uint32_t>(1.0f));
  // The third slab value, at 228 + 2 * 4. The mask must reach the file bit for bit.
  EXPECT_EQ(be32(236), 0xF149F2CAu);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The published file must have the mode of an ordinarily created one: 0644 under a umask of 022,
  // and not a private mode such as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// The slab's words in big-endian order for lengths around the writer's four-value steps, every value with
// four different bytes, read back byte by byte.
TEST(Writer, SlabValuesAreBigEndianAtEveryLength) {
  const VtableField field{"TT", "K", "Temperature"};
  // One and three values stay below a full step of four, four is exactly one step, five leaves one
  // value over, and 1027 is 256 steps with three over.
  for (const size_t n : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{1027}}) {
    IntermediateRecord rec = record("TT", 85000.0f);
    rec.grid = {n, 1, 0, 60.0f, -10.0f, -0.5f, 0.25f, 6371.229f};
    rec.slab.clear();
    for (size_t k = 0; k < n; ++k) {
      // Keeps the varying part within the 23 fraction bits. With 0x3F000000 as sign and exponent
      // each value lies in 0.5 up to 1, so none is a NaN whose bits might change on the way. The
      // first value is 0x3F123456 and must appear as the bytes 3F 12 34 56.
      const auto low = static_cast<uint32_t>((k * 0x010203u + 0x123456u) & 0x7FFFFFu);
      rec.slab.push_back(std::bit_cast<float>(0x3F000000u | low));
    }
    WriteList list;
    list.entries.push_back({&field, &rec});
    const std::string path = temp_path("slab_lengths.int");
    // The short date and source do not alter the offsets below, since texts are padded to fixed
    // widths.
    ASSERT_TRUE(write_and_publish_intermediate_file(path, list, "d", "m").ok());
    const std::string bytes = slurp(path);
    // 224 bytes of records before the slab's, then its leading marker.
    ASSERT_EQ(bytes.size(), 224 + 8 + 4 * n) << n;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t want = std::bit_cast<uint32_t>(rec.slab[k]);
      const size_t at = 224 + 4 + 4 * k;
      for (size_t b = 0; b < 4; ++b) {
        // Byte 0 is the top one, shifted down by 24, and byte 3 is the lowest. Comparing single
        // bytes keeps the test independent of the byte order of the machine.
        ASSERT_EQ(static_cast<uint8_t>(bytes[at + b]), static_cast<uint8_t>(want >> (24 - 8 * b))) << n << " " << k;
      }
    }
  }
}

TEST(Writer, IndependentReaderSeesEveryItem) {
  // Texts longer than their items are cut; shorter ones are padded.
  const std::vector<VtableField> fields = {{"SOILMOIST9X", "fraction of the volume of soil", "d"},
                                           {"TT", "K", std::string(60, 'D')}};
  IntermediateRecord a = record("SOILMOIST9X", 200100.0f);
  // The start longitude of 350 comes back as 350. The writer does not fold longitudes; that is
  // done when the grid is checked.
  a.grid = {3, 2, 0, -45.0f, 350.0f, 1.5f, 2.0f, 6367.47f};
  a.slab = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, kMaskedValue};
  IntermediateRecord b = record("TT", 100.0f);
  b.grid = {2, 2, 0, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // A very small value and 2^127, near the top of the float range, must both come through
  // unchanged.
  b.slab = {-1.0f, 1e-30f, std::ldexp(1.0f, 127), 0.0f};
  WriteList list;
  list.entries = {{&fields[0], &a}, {&fields[1], &b}};
  const std::string path = temp_path("two.int");
  // The date item holds 24 characters, so the text is cut right after ".0000" and "_EXTRA" is
  // lost.
  const std::string date = "2024-02-29_12:00:00.0000_EXTRA";
  ASSERT_TRUE(write_and_publish_intermediate_file(path, list, date, "ECMWF").ok());

  // The reader prints one line per record; compare every item.
  const std::string dump_script = temp_path("dump.py");
  // The script prints with repr, which puts texts in quotes so that padding blanks can be
  // compared, and prints floats with enough digits to identify them exactly. That is why 0.1f is
  // expected as 0.10000000149011612.
  std::ofstream(dump_script) << "import sys\nsys.path.insert(0, '" TOVRA_FIXTURE_DIR "')\n"
                                "import brastel_fixtures as f\n"
                                "for r in f.read_records(sys.argv[1]):\n"
                                "    print(repr((r['ifv'], r['hdate'], r['xfcst'], r['map_source'], r['field'],"
                                " r['units'], r['desc'], r['xlvl'], r['nx'], r['ny'], r['iproj'], r['startlat'],"
                                " r['startlon'], r['deltalat'], r['deltalon'], r['earth_radius'],"
                                " r['wind_earth_rel'], r['slab'])))\n";
  std::string out;
  ASSERT_EQ(run_command(std::string(TOVRA_PYTHON) + " " + dump_script + " " + path, &out), 0) << out;
  const std::string want =
      "(5, '2024-02-29_12:00:00.0000', 0.0, 'ECMWF                           ', 'SOILMOIST', "
      "'fraction of the volume of', 'd                                             ', 200100.0, 3, 2, 0, -45.0, "
      "350.0, 1.5, 2.0, 6367.47021484375, 0, [0.10000000149011612, 0.20000000298023224, 0.30000001192092896, "
      "0.4000000059604645, 0.5, -1.0000000150474662e+30])\n"
      "(5, '2024-02-29_12:00:00.0000', 0.0, 'ECMWF                           ', 'TT       ', "
      "'K                        ', '" + std::string(46, 'D') + "', 100.0, 2, 2, 0, 1.0, 2.0, 3.0, 4.0, 5.0, 0, "
      "[-1.0, 1.0000000031710769e-30, 1.7014118346046923e+38, 0.0])\n";
  EXPECT_EQ(out, want);
}

// Records composed ahead on a pool give the file of one thread: records large enough to be composed by the
// workers, of several lengths, more of them than the pool composes at once, and a small one among them.
TEST(Writer, ComposingOnAPoolGivesTheOneThreadFile) {
  const VtableField field{"TT", "K", "Temperature"};
  std::vector<IntermediateRecord> records;
  for (int k = 0; k < 11; ++k) {
    IntermediateRecord rec = record("TT", 100000.0f - 5000.0f * static_cast<float>(k));
    // Record 4 has ten values, and the others have at least 70000, or 280000 bytes each. The small
    // one sits between large ones, so records must come out in list order however long each takes
    // to compose.
    const size_t n = k == 4 ? 10 : 70000 + 3 * static_cast<size_t>(k);
    rec.grid = {n, 1, 0, 60.0f, -10.0f, -0.5f, 0.25f, 6371.229f};
    rec.slab.resize(n);
    // Subtracting k makes the same position differ between records, so two swapped records would
    // be noticed.
    for (size_t i = 0; i < n; ++i) rec.slab[i] = static_cast<float>(i) * 0.5f - static_cast<float>(k);
    records.push_back(std::move(rec));
  }
  WriteList list;
  // The pointers are taken in a second loop because push_back may move the records while the
  // vector is still growing.
  for (const auto& rec : records) list.entries.push_back({&field, &rec});
  const std::string alone = temp_path("alone.int");
  ASSERT_TRUE(write_and_publish_intermediate_file(alone, list, "2024-01-01_00:00:00", "NCEP GFS Analysis").ok());
  const std::string want = slurp(alone);
  ASSERT_GT(want.size(), 10u * 280000u);
  common::WorkerPool one(1), two(2), four(4);
  for (common::WorkerPool* pool : {&one, &two, &four}) {
    const std::string path = temp_path(fmt::format("pool{}.int", pool->size()));
    ASSERT_TRUE(write_and_publish_intermediate_file(path, list, "2024-01-01_00:00:00", "NCEP GFS Analysis", pool).ok());
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print two files of
    // several megabytes.
    EXPECT_TRUE(slurp(path) == want) << pool->size();
    // A failing write is the same failure, at the same record, with the workers still composing.
    auto r = write_and_publish_intermediate_file("/dev/full", list, "d", "m", pool);
    ASSERT_FALSE(r.ok());
    // Level 100000 is the first record of the list. The failure must be reported for the record
    // being written, not for one that a worker was composing ahead.
    EXPECT_EQ(r.error(), "writing TT at level 100000: No space left on device (os error 28)");
  }
}

TEST(Writer, FailuresAreErrorsWithTheSystemText) {
  const VtableField field{"TT", "K", "T"};
  IntermediateRecord rec = record("TT", 85000.0f);
  WriteList list;
  list.entries.push_back({&field, &rec});
  // Creating fails: the path is a directory, shown lossily.
  const std::string dir = temp_path("dir\xFF");
  ::mkdir(dir.c_str(), 0755);
  auto r = write_and_publish_intermediate_file(dir, list, "d", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot write " + temp_path("dir\xEF\xBF\xBD") + ": Is a directory (os error 21)");
  // Writing fails at the first flush of the buffer: a slab bigger than the buffer goes out at once.
  IntermediateRecord big = record("TT", 85000.0f);
  big.grid.nx = 100;
  big.grid.ny = 30;
  // 100 * 30 values, or 12000 bytes. The failure then arises while a record is being written, so
  // the message can name its field and level.
  big.slab.assign(3000, 1.0f);
  WriteList big_list;
  big_list.entries.push_back({&field, &big});
  r = write_and_publish_intermediate_file("/dev/full", big_list, "d", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "writing TT at level 85000: No space left on device (os error 28)");
  // A small file fits the buffer: the final flush reports it.
  r = write_and_publish_intermediate_file("/dev/full", list, "d", "m");
  ASSERT_FALSE(r.ok());
  // The whole file is only 248 bytes, and nothing reaches the device until the end. No single
  // record is to blame by then, so the message names the path.
  EXPECT_EQ(r.error(), "flushing /dev/full: No space left on device (os error 28)");
}

}  // namespace
}  // namespace brastel
