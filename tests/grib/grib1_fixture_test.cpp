// GRIB1 messages written by ecCodes (grib_filter on its sample templates), decoded here and compared
// with ecCodes' own reading of the same files: header keys (grib_get) and every point's latitude,
// longitude and value (grib_get_data).
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grib/grib1/grid.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "tests/grib/grib_test_util.h"

namespace grib {
namespace {

struct Point {
  double lat, lon, value;
};

// One message together with ecCodes' reading of it. The keys stay text because a value may be the
// word MISSING, and points keep the order of the .data file, so index i is compared with the
// decoder's point i.
struct Fixture {
  std::string name;
  std::vector<uint8_t> bytes;
  std::map<std::string, std::string> keys;
  std::vector<Point> points;  // empty for grids ecCodes places but we do not
};

// The static local is initialised on the first call, so the generator script runs once per process
// and later calls reuse its directory. The tests assert that the path is not empty before they
// load from it.
const std::string& fixture_dir() {
  static const std::string dir = grib_test::generated_fixtures("grib1_fixtures.py");
  return dir;
}

// Joins the three files that share a base name: .grib holds the message bytes, .keys one name and
// value per line, .data one latitude, longitude and value per line. Splitting is at white space,
// so only the first word of a key's value is kept.
Fixture load(const std::string& name) {
  Fixture f;
  f.name = name;
  const std::string base = fixture_dir() + "/" + name;
  f.bytes = grib_test::read_file(base + ".grib");
  for (const auto& line : grib_test::read_lines(base + ".keys")) {
    std::istringstream in(line);
    std::string k, v;
    in >> k >> v;
    f.keys[k] = v;
  }
  for (const auto& line : grib_test::read_lines(base + ".data")) {
    std::istringstream in(line);
    std::string lat, lon, value;
    in >> lat >> lon >> value;
    // A point without a value is written as NaN and stays NAN here, which the value comparison
    // later takes as the mark of an absent point.
    f.points.push_back({std::stod(lat), std::stod(lon), value == "NaN" ? NAN : std::stod(value)});
  }
  return f;
}

// Both at() and stol throw, so a key that is absent or not a number ends the test with an
// exception instead of being compared as zero.
long key_int(const Fixture& f, const std::string& k) { return std::stol(f.keys.at(k)); }
// Angles ecCodes reports in millidegrees.
double key_degrees(const Fixture& f, const std::string& k) { return static_cast<double>(key_int(f, k)) / 1000.0; }
// An increment the header does not give reads MISSING, which key_int would throw on. NAN stands
// for it, and expect_same_double then demands NaN from the decoder too.
double key_increment(const Fixture& f, const std::string& k) {
  return f.keys.at(k) == "MISSING" ? NAN : key_degrees(f, k);
}

// NaN is unequal to itself, so EXPECT_EQ alone would fail where both sides say missing. Other
// values must match to the last bit, without a tolerance.
void expect_same_double(double ours, double theirs, const std::string& what) {
  if (std::isnan(theirs)) {
    EXPECT_TRUE(std::isnan(ours)) << what << ": " << ours;
  } else {
    EXPECT_EQ(ours, theirs) << what;
  }
}

std::vector<std::string> manifest() { return grib_test::read_lines(fixture_dir() + "/manifest"); }

// Keeps the manifest loop below from passing on nothing: with an empty or short manifest that loop
// would compare few messages or none and still succeed.
TEST(Grib1Fixtures, ProducerRan) {
  ASSERT_FALSE(fixture_dir().empty()) << "grib1_fixtures.py failed";
  EXPECT_GE(manifest().size(), 15u);
}

// Compares the parsed sections with ecCodes' keys. Each fixture file holds a single message, hence
// offset 0 and a length equal to the whole.
void check_header(const Fixture& f, const Grib1Message& m) {
  EXPECT_EQ(m.offset, 0u);
  EXPECT_EQ(m.length, static_cast<uint64_t>(key_int(f, "totalLength")));
  EXPECT_EQ(m.edition, 1);
  EXPECT_EQ(m.pds.table_version, key_int(f, "table2Version"));
  EXPECT_EQ(m.pds.centre, key_int(f, "centre"));
  EXPECT_EQ(m.pds.process, key_int(f, "generatingProcessIdentifier"));
  EXPECT_EQ(m.pds.parameter, key_int(f, "indicatorOfParameter"));
  EXPECT_EQ(m.pds.level_type, key_int(f, "indicatorOfTypeOfLevel"));
  EXPECT_EQ(m.pds.level, key_int(f, "level"));
  // The two octets are the high and low byte of the same level: 500 is stored as 1 and 244, and 1
  // * 256 + 244 = 500.
  EXPECT_EQ(m.pds.level_octets[0] * 256 + m.pds.level_octets[1], key_int(f, "level"));
  EXPECT_EQ(m.pds.year_of_century, key_int(f, "yearOfCentury"));
  EXPECT_EQ(m.pds.month, key_int(f, "month"));
  EXPECT_EQ(m.pds.day, key_int(f, "day"));
  EXPECT_EQ(m.pds.hour, key_int(f, "hour"));
  EXPECT_EQ(m.pds.minute, key_int(f, "minute"));
  EXPECT_EQ(m.pds.time_unit, key_int(f, "unitOfTimeRange"));
  EXPECT_EQ(m.pds.p1, key_int(f, "P1"));
  EXPECT_EQ(m.pds.p2, key_int(f, "P2"));
  EXPECT_EQ(m.pds.time_range_indicator, key_int(f, "timeRangeIndicator"));
  EXPECT_EQ(m.pds.century, key_int(f, "centuryOfReferenceTimeOfData"));
  EXPECT_EQ(m.pds.decimal_scale, key_int(f, "decimalScaleFactor"));
  EXPECT_EQ(m.pds.raw.size(), m.pds.length);
  EXPECT_TRUE(m.pds.has_gds);
  ASSERT_TRUE(m.gds.has_value());
  // Three statements about the bitmap must agree: ecCodes' key, the flag in the product section,
  // and whether a bitmap section was parsed.
  EXPECT_EQ(m.pds.has_bms, key_int(f, "bitmapPresent") == 1);
  EXPECT_EQ(m.bms.has_value(), m.pds.has_bms);
  EXPECT_EQ(m.gds->data_representation_type, key_int(f, "dataRepresentationType"));
  EXPECT_EQ(m.bds.binary_scale, key_int(f, "binaryScaleFactor"));
  EXPECT_EQ(m.bds.bits_per_value, key_int(f, "bitsPerValue"));
  EXPECT_EQ(m.bds.reference_value, std::stod(f.keys.at("referenceValue")));
  EXPECT_EQ(m.bds.raw.size(), m.bds.length);
}

// Picks the comparison by the alternative the parser chose for the grid. Angles are compared in
// degrees after division by 1000, while Dx and Dy are whole metres and are taken undivided.
void check_grid(const Fixture& f, const Grib1Grid& grid) {
  const long scanning = key_int(f, "scanningMode");
  if (const auto* g = std::get_if<Grib1LatLon>(&grid.value)) {
    EXPECT_EQ(g->ni, key_int(f, "Ni"));
    EXPECT_EQ(g->nj, key_int(f, "Nj"));
    expect_same_double(g->la1, key_degrees(f, "latitudeOfFirstGridPoint"), "la1");
    expect_same_double(g->lo1, key_degrees(f, "longitudeOfFirstGridPoint"), "lo1");
    expect_same_double(g->la2, key_degrees(f, "latitudeOfLastGridPoint"), "la2");
    expect_same_double(g->lo2, key_degrees(f, "longitudeOfLastGridPoint"), "lo2");
    // Only the increments go through key_increment, since they are the keys expected to read
    // MISSING; for the corner angles that word would throw.
    expect_same_double(g->di, key_increment(f, "iDirectionIncrement"), "di");
    expect_same_double(g->dj, key_increment(f, "jDirectionIncrement"), "dj");
    EXPECT_EQ(g->scanning_mode, scanning);
  } else if (const auto* g = std::get_if<Grib1Gaussian>(&grid.value)) {
    EXPECT_EQ(g->ni, key_int(f, "Ni"));
    EXPECT_EQ(g->nj, key_int(f, "Nj"));
    EXPECT_EQ(g->n, key_int(f, "N"));
    expect_same_double(g->la1, key_degrees(f, "latitudeOfFirstGridPoint"), "la1");
    expect_same_double(g->lo1, key_degrees(f, "longitudeOfFirstGridPoint"), "lo1");
    expect_same_double(g->la2, key_degrees(f, "latitudeOfLastGridPoint"), "la2");
    expect_same_double(g->lo2, key_degrees(f, "longitudeOfLastGridPoint"), "lo2");
    // A Gaussian grid has no dj to compare: its rows lie on the parallels that N determines.
    expect_same_double(g->di, key_increment(f, "iDirectionIncrement"), "di");
    EXPECT_EQ(g->scanning_mode, scanning);
  } else if (const auto* g = std::get_if<Grib1LambertConformal>(&grid.value)) {
    EXPECT_EQ(g->nx, key_int(f, "Nx"));
    EXPECT_EQ(g->ny, key_int(f, "Ny"));
    expect_same_double(g->la1, key_degrees(f, "latitudeOfFirstGridPoint"), "la1");
    expect_same_double(g->lo1, key_degrees(f, "longitudeOfFirstGridPoint"), "lo1");
    expect_same_double(g->lov, key_degrees(f, "LoV"), "lov");
    expect_same_double(g->dx, static_cast<double>(key_int(f, "DxInMetres")), "dx");
    expect_same_double(g->dy, static_cast<double>(key_int(f, "DyInMetres")), "dy");
    EXPECT_EQ(g->projection_center, key_int(f, "projectionCentreFlag"));
    expect_same_double(g->latin1, key_degrees(f, "Latin1"), "latin1");
    expect_same_double(g->latin2, key_degrees(f, "Latin2"), "latin2");
    expect_same_double(g->lat_sp, key_degrees(f, "latitudeOfSouthernPole"), "lat_sp");
    EXPECT_EQ(g->scanning_mode, scanning);
  } else if (const auto* g = std::get_if<Grib1PolarStereographic>(&grid.value)) {
    EXPECT_EQ(g->nx, key_int(f, "Nx"));
    EXPECT_EQ(g->ny, key_int(f, "Ny"));
    expect_same_double(g->la1, key_degrees(f, "latitudeOfFirstGridPoint"), "la1");
    expect_same_double(g->lo1, key_degrees(f, "longitudeOfFirstGridPoint"), "lo1");
    expect_same_double(g->lov, key_degrees(f, "orientationOfTheGrid"), "lov");
    expect_same_double(g->dx, static_cast<double>(key_int(f, "DxInMetres")), "dx");
    expect_same_double(g->dy, static_cast<double>(key_int(f, "DyInMetres")), "dy");
    EXPECT_EQ(g->projection_center, key_int(f, "projectionCentreFlag"));
    EXPECT_EQ(g->scanning_mode, scanning);
  } else {
    // The last alternative keeps just the type number. Should the variant hold something else
    // still, std::get throws and the test fails.
    const auto& u = std::get<Grib1UnknownGrid>(grid.value);
    EXPECT_EQ(u.data_representation_type, key_int(f, "dataRepresentationType"));
  }
}

// ecCodes 2.30 places these southern-hemisphere projections inconsistently with their own headers (the
// Lambert grid lands in the northern hemisphere, the polar stereographic one at a tenth of Dx), so their
// placement is checked against the projection's scale factor instead (SouthernProjectionsKeepTheirSpacing).
const std::set<std::string> kEcCodesMisplaces = {"lambert_tangent_south", "polar_south"};

// ecCodes derives a lat/lon or Gaussian row's longitude step from Lo1, Lo2 and Ni, while the decoder takes
// Di as the file gives it, in whole millidegrees: column i may drift by up to i half-millidegrees.
double lon_tolerance(const Grib1Message& m, size_t index) {
  // For other grids ni and nj stay 0 and the column below would divide by zero, so call this for
  // lat/lon and Gaussian grids only. The caller does so by using a fixed tolerance for
  // projections.
  uint64_t ni = 0, nj = 0;
  uint8_t scanning = 0;
  if (const auto* g = std::get_if<Grib1LatLon>(&m.gds->grid.value)) {
    ni = g->ni, nj = g->nj, scanning = g->scanning_mode;
  } else if (const auto* g = std::get_if<Grib1Gaussian>(&m.gds->grid.value)) {
    ni = g->ni, nj = g->nj, scanning = g->scanning_mode;
  }
  // Bit 0x20 means that consecutive points run along j. With ni = 4 and nj = 3, index 7 is column
  // 7 / 3 = 2 when it is set and 7 % 4 = 3 when it is clear.
  const uint64_t column = (scanning & 0x20) ? index / nj : index % ni;
  // Half a millidegree is 0.0005 degrees, so column 10 may be off by 0.005; the 1e-9 leaves room
  // for rounding in column 0.
  return 1e-9 + 0.0005 * static_cast<double>(column);
}

// Longitudes agree when they name the same meridian: ecCodes reports them in [0, 360).
double longitude_gap(double a, double b) {
  // The shorter way round the circle: 359 and -2 differ by 361, which fmod brings to 1, and -179.9
  // and 179.9 differ by 359.8, of which 360 - 359.8 = 0.2 is left.
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// Takes each fixture through parsing, header and grid checks, then unpacking and placement. The
// last two are separate calls on the message whose results are matched by index, so both sizes are
// asserted before the loop.
TEST(Grib1Fixtures, HeadersValuesAndCoordinatesMatchEcCodes) {
  ASSERT_FALSE(fixture_dir().empty());
  for (const auto& name : manifest()) {
    SCOPED_TRACE(name);
    const Fixture f = load(name);
    std::vector<std::string> warnings;
    auto parsed = parse_grib1_messages(f.bytes, &warnings);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(parsed->size(), 1u);
    const Grib1Message& m = parsed->front();
    check_header(f, m);
    check_grid(f, m.gds->grid);
    if (f.points.empty()) continue;  // grids without placement: see RotatedGridIsUnknown

    auto values = m.unpack();
    ASSERT_TRUE(values.ok()) << values.error().debug();
    auto points = m.coordinates();
    ASSERT_TRUE(points.ok()) << points.error().debug();
    ASSERT_EQ(values->size(), f.points.size());
    ASSERT_EQ(points->size(), f.points.size());
    // Half a packing step: the coded integers are the same, only the order of the scaling may differ.
    const double step = std::ldexp(1.0, m.bds.binary_scale) * std::pow(10.0, -m.pds.decimal_scale);
    // With zero bits per value the field is constant and has no packing step to halve. Otherwise a
    // binary scale of -2 and a decimal scale of 1 give a step of 0.25 * 0.1 = 0.025 and a
    // tolerance of 0.0125.
    const double value_tolerance = m.bds.bits_per_value == 0 ? 1e-9 : 0.5 * step;
    const bool projected = std::holds_alternative<Grib1LambertConformal>(m.gds->grid.value) ||
                           std::holds_alternative<Grib1PolarStereographic>(m.gds->grid.value);
    const bool trust_placement = !kEcCodesMisplaces.count(name);
    size_t absent = 0;
    for (size_t i = 0; i < f.points.size(); ++i) {
      SCOPED_TRACE(i);
      const Point& want = f.points[i];
      if (std::isnan(want.value)) {
        ++absent;
        EXPECT_TRUE(std::isnan((*values)[i]));
      } else {
        EXPECT_NEAR((*values)[i], want.value, value_tolerance);
      }
      // Values are still compared for the grids ecCodes misplaces; just the position checks are
      // skipped.
      if (!trust_placement) continue;
      EXPECT_NEAR((*points)[i].lat, want.lat, projected ? 1e-6 : 1e-9);
      EXPECT_LE(longitude_gap((*points)[i].lon, want.lon), projected ? 1e-6 : lon_tolerance(m, i))
          << (*points)[i].lon << " vs " << want.lon;
    }
    // Works both ways: a message with a bitmap must have at least one absent point, and one
    // without must have none.
    EXPECT_EQ(absent > 0, m.bms.has_value());
  }
}

// Relies on the header alone, not on ecCodes' placement, so it also covers the two southern grids
// whose positions the previous test skips.
TEST(Grib1Fixtures, FirstPointOfProjectionsIsLa1Lo1) {
  ASSERT_FALSE(fixture_dir().empty());
  for (const std::string name : {"lambert_secant", "lambert_tangent_south", "polar_north", "polar_south"}) {
    SCOPED_TRACE(name);
    const Fixture f = load(name);
    auto parsed = parse_grib1_messages(f.bytes, nullptr);
    ASSERT_TRUE(parsed.ok());
    auto points = parsed->front().coordinates();
    ASSERT_TRUE(points.ok()) << points.error().debug();
    ASSERT_FALSE(points->empty());
    // A southern cone's origin radius is of the order of 1e16 m, which costs digits in y.
    const double tolerance = name == std::string("lambert_tangent_south") ? 1e-4 : 1e-9;
    EXPECT_NEAR(points->front().lat, key_degrees(f, "latitudeOfFirstGridPoint"), tolerance);
    // Compared without longitude_gap, so the fixtures named here need a first longitude already
    // within [-180, 180), the range the decoder's points are held to below.
    EXPECT_NEAR(points->front().lon, key_degrees(f, "longitudeOfFirstGridPoint"), tolerance);
    for (const auto& p : *points) {
      EXPECT_GE(p.lon, -180.0);
      EXPECT_LT(p.lon, 180.0);
    }
  }
}

// Haversine distance in the unit of the earth radius, which keeps its digits for close neighbours.
// The constant r is pi / 180, from degrees to radians.
double great_circle(const Grib1Point& a, const Grib1Point& b) {
  const double r = 0.017453292519943295;
  const double h = std::pow(std::sin((b.lat - a.lat) * r / 2), 2) +
                   std::cos(a.lat * r) * std::cos(b.lat * r) * std::pow(std::sin((b.lon - a.lon) * r / 2), 2);
  return 2 * detail::kGrib1EarthRadius * std::asin(std::sqrt(h));
}

// Neighbouring points of a conformal projection lie Dx apart on the map, that is Dx / k on the sphere,
// with k the projection's scale factor at their mean latitude (textbook formulas, mirrored to the north).
TEST(Grib1Fixtures, SouthernProjectionsKeepTheirSpacing) {
  ASSERT_FALSE(fixture_dir().empty());
  const double r = 0.017453292519943295;
  // Scale of a cone tangent at latin, whose constant n is the sine of that latitude. At lat =
  // latin both quotients are 1 and so is k. It takes one standard parallel and does not fit a
  // secant cone.
  const auto lambert_k = [&](double latin, double lat) {
    const double p1 = std::fabs(latin) * r, p = std::fabs(lat) * r, n = std::sin(p1);
    return std::cos(p1) / std::cos(p) * std::pow(std::tan(M_PI / 4 + p1 / 2) / std::tan(M_PI / 4 + p / 2), n);
  };
  // Scale is true at 60 degrees, where k = 1. At the pole k is (1 + 0.866) / 2 = 0.933, so
  // neighbours there lie about 1.07 Dx apart on the sphere.
  const auto polar_k = [&](double lat) { return (1 + std::sin(60 * r)) / (1 + std::sin(std::fabs(lat) * r)); };
  for (const std::string name : {"lambert_tangent_south", "polar_south"}) {
    SCOPED_TRACE(name);
    const Fixture f = load(name);
    auto parsed = parse_grib1_messages(f.bytes, nullptr);
    ASSERT_TRUE(parsed.ok());
    auto points = parsed->front().coordinates();
    ASSERT_TRUE(points.ok()) << points.error().debug();
    const long nx = key_int(f, "Nx"), ny = key_int(f, "Ny");
    // The indexing j * nx + i below is valid only for a full grid stored row by row.
    ASSERT_EQ(points->size(), static_cast<size_t>(nx * ny));
    const double dx = static_cast<double>(key_int(f, "DxInMetres"));
    const bool lambert = name.rfind("lambert", 0) == 0;
    const double latin = lambert ? key_degrees(f, "Latin1") : 0;
    for (long j = 0; j < ny; ++j) {
      for (long i = 0; i < nx; ++i) {
        const Grib1Point& p = (*points)[j * nx + i];
        EXPECT_LT(p.lat, 0);
        for (const long step : {1L, nx}) {
          // Step 1 is the next column and step nx the next row. In the last column, index + 1
          // would be the first point of the next row, far away; in the last row, index + nx would
          // run past the end.
          if ((step == 1 && i + 1 >= nx) || (step == nx && j + 1 >= ny)) continue;
          const Grib1Point& q = (*points)[j * nx + i + step];
          // The scale changes between the two points, so the middle latitude stands for the pair;
          // the tolerance of a thousandth of Dx takes up what remains.
          const double mid = (p.lat + q.lat) / 2;
          const double k = lambert ? lambert_k(latin, mid) : polar_k(mid);
          EXPECT_NEAR(great_circle(p, q), dx / k, dx * 1e-3) << i << "," << j;
        }
      }
    }
    // Rows advance northward (scanning 0x40) and columns eastward, away from the pole for the first.
    EXPECT_GT((*points)[nx].lat, (*points)[0].lat);
  }
}

// An unsupported grid type does not fail the parse: the message is kept with its type number, and
// the error comes only when coordinates or values are asked for.
TEST(Grib1Fixtures, RotatedGridIsUnknownAndCannotBePlaced) {
  ASSERT_FALSE(fixture_dir().empty());
  const Fixture f = load("rotated");
  auto parsed = parse_grib1_messages(f.bytes, nullptr);
  ASSERT_TRUE(parsed.ok());
  const Grib1Message& m = parsed->front();
  EXPECT_EQ(m.gds->grid.debug(), "Unknown(10)");
  EXPECT_EQ(m.gds->grid.point_count(), 0u);
  auto points = m.coordinates();
  ASSERT_FALSE(points.ok());
  EXPECT_EQ(points.error().debug(), "Unpack(\"Grid coordinate generation not supported for data representation type 10\")");
  // An unknown grid has no points, so the coded values cannot fit its bit budget.
  auto values = m.unpack();
  ASSERT_FALSE(values.ok());
  // The section length less its 11 header octets, in bits, less the unused trailing bits counted
  // in the low half of the flags: length 50 with a count of 4 gives 39 * 8 - 4 = 308.
  const uint64_t payload = (m.bds.length - 11) * 8 - (m.bds.flags & 0x0F);
  EXPECT_EQ(values.error().message(),
            "Unpack error: BDS packed payload has " + std::to_string(payload) + " usable bits, but 0 values x " +
                std::to_string(m.bds.bits_per_value) + " bits require 0");
}

// A file of several messages with filler between them, and a GRIB2 message in the middle, which the
// GRIB1 scan reports and walks past.
TEST(Grib1Fixtures, MixedFileKeepsEveryGrib1MessageInOrder) {
  ASSERT_FALSE(fixture_dir().empty());
  const std::vector<std::string> names = {"ll_south_east", "gg_regional_north", "polar_north"};
  const std::vector<uint8_t> grib2 = grib_test::read_file("/usr/share/eccodes/samples/GRIB2.tmpl");
  ASSERT_GT(grib2.size(), 20u);
  // Leading filler puts the first message at offset 13, so the scan has to search for it instead
  // of starting on it.
  std::vector<uint8_t> file(13, 'x');
  std::vector<uint64_t> offsets;
  uint64_t grib2_offset = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    const auto bytes = load(names[k]).bytes;
    // Taken before the bytes are appended, so it is the position at which this message begins.
    offsets.push_back(file.size());
    file.insert(file.end(), bytes.begin(), bytes.end());
    // The GRIB2 message follows the first one directly, without filler, and two good messages come
    // after it, which shows that the scan resumes.
    if (k == 0) {
      grib2_offset = file.size();
      file.insert(file.end(), grib2.begin(), grib2.end());
    }
    file.insert(file.end(), {'\n', 0, 0});
  }
  std::vector<std::string> warnings;
  auto parsed = parse_grib1_messages(file, &warnings);
  ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
  ASSERT_EQ(parsed->size(), names.size());
  for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ((*parsed)[k].offset, offsets[k]);
  // Exactly one warning: the rejected message is reported once, and neither the filler nor the
  // bytes inside it add another.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: failed to parse GRIB1 message at offset " + std::to_string(grib2_offset) +
                             ": Parse error: Expected GRIB edition 1, found edition 2");
}

}  // namespace
}  // namespace grib
