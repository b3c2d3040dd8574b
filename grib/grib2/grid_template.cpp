// Section 3, the grid definition: the templates this decoder places, and the member-wise comparison that
// bitmap indicator 254 needs.
#include <bit>
#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "grib/grib2/grid.h"
#include "grib/grib2/octets.h"
#include "grib/grib2/parser.h"

namespace grib {
namespace detail {
namespace {

// Octet 72 is the last one read here, so the one length test covers every access. The definition
// comes in by value with its leading octets already parsed, and template 1 runs this same reader
// before its own fields.
common::Result<Grib2GridDefinition, GribError> parse_grid_template_0(Bytes s, Grib2GridDefinition g) {
  if (s.size() < 72) return common::err(parse_error("Section 3 template 0 too short"));
  g.ni = o32(s, 31);
  g.nj = o32(s, 35);
  const uint32_t basic = o32(s, 39), subdivisions = o32(s, 43);
  // Angles are stored in units of basic/subdivisions degrees, so dividing by the inverse gives
  // degrees: basic 1 and subdivisions 1000 make f 1000, and a stored 45500 becomes 45.5. A zero in
  // either field selects microdegrees, which also keeps the division from having a zero divisor.
  const double f = (basic != 0 && subdivisions != 0) ? static_cast<double>(subdivisions) / basic : 1e6;
  g.la1 = sm32(s, 47) / f;
  g.lo1 = sm32(s, 51) / f;
  g.resolution_flags = o8(s, 55);
  g.la2 = sm32(s, 56) / f;
  g.lo2 = sm32(s, 60) / f;
  g.di = o32(s, 64) / f;
  g.dj = o32(s, 68) / f;
  g.scanning_mode = o8(s, 72);
  return g;
}

// The caller must have checked for at least 65 octets. The first point and the two reference
// angles are in microdegrees; the grid lengths are in millimetres and become metres.
void parse_projected_common(Bytes s, Grib2GridDefinition& g) {
  g.ni = o32(s, 31);
  g.nj = o32(s, 35);
  g.la1 = sm32(s, 39) / 1e6;
  g.lo1 = sm32(s, 43) / 1e6;
  g.lad = sm32(s, 48) / 1e6;
  g.lov = sm32(s, 52) / 1e6;
  g.di = o32(s, 56) / 1000.0;
  g.dj = o32(s, 60) / 1000.0;
  g.projection_center = o8(s, 64);
  g.scanning_mode = o8(s, 65);
}

}  // namespace

common::Result<Grib2GridDefinition, GribError> parse_grid_definition_section(Bytes s) {
  if (s.size() < 14) return common::err(parse_error("Section 3 too short"));
  Grib2GridDefinition g;
  g.number_of_points = o32(s, 7);
  g.point_list_octets = o8(s, 11);
  g.template_number = o16(s, 13);
  // The minimum of 14 octets ends just before this one, so a section of exactly that length gets
  // shape 0 instead of a read past its end.
  g.shape_of_earth = s.size() > 14 ? o8(s, 15) : 0;
  switch (g.template_number) {
    case 0:
      return parse_grid_template_0(s, g);
    case 1: {
      // Template 1 begins with the whole layout of template 0 and appends the rotation, so a
      // section under 72 octets fails with template 0's message and one of 72 to 83 with the
      // message below.
      ASSIGN_OR_RETURN(g, parse_grid_template_0(s, g));
      if (s.size() < 84) return common::err(parse_error("Section 3 template 1 (Rotated Lat/Lon) too short"));
      g.lat_sp = sm32(s, 73) / 1e6;
      g.lon_sp = sm32(s, 77) / 1e6;
      // The angle of rotation is stored as an IEEE float, unlike the scaled sign-magnitude
      // integers around it.
      g.rotation = f32(s, 81);
      return g;
    }
    case 10:
      if (s.size() < 72) return common::err(parse_error("Section 3 template 10 (Mercator) too short"));
      g.ni = o32(s, 31);
      g.nj = o32(s, 35);
      g.la1 = sm32(s, 39) / 1e6;
      g.lo1 = sm32(s, 43) / 1e6;
      g.lad = sm32(s, 48) / 1e6;
      g.la2 = sm32(s, 52) / 1e6;
      g.lo2 = sm32(s, 56) / 1e6;
      g.scanning_mode = o8(s, 60);
      g.di = o32(s, 65) / 1000.0;
      g.dj = o32(s, 69) / 1000.0;
      return g;
    case 20:
      if (s.size() < 65) return common::err(parse_error("Section 3 template 20 (Polar Stereographic) too short"));
      parse_projected_common(s, g);
      return g;
    case 30:
      if (s.size() < 81) return common::err(parse_error("Section 3 template 30 too short"));
      parse_projected_common(s, g);
      g.resolution_flags = o8(s, 47);
      g.latin1 = sm32(s, 66) / 1e6;
      g.latin2 = sm32(s, 70) / 1e6;
      g.lat_sp = sm32(s, 74) / 1e6;
      g.lon_sp = sm32(s, 78) / 1e6;
      return g;
    case 40: {
      if (s.size() < 72) return common::err(parse_error("Section 3 template 40 (Gaussian) too short"));
      g.ni = o32(s, 31);
      g.nj = o32(s, 35);
      const uint32_t basic = o32(s, 39), subdivisions = o32(s, 43);
      const double f = (basic != 0 && subdivisions != 0) ? static_cast<double>(subdivisions) / basic : 1e6;
      g.la1 = sm32(s, 47) / f;
      g.lo1 = sm32(s, 51) / f;
      g.la2 = sm32(s, 56) / f;
      g.lo2 = sm32(s, 60) / f;
      g.di = o32(s, 64) / f;
      g.n = o32(s, 68);
      g.scanning_mode = o8(s, 72);
      // With n parallels between a pole and the equator the mean row spacing is 90/n, so n = 320
      // gives 0.28125. Without n it comes from the first and last rows: 90 to -90 over 181 rows
      // gives 1. Fewer than two rows have no spacing, and the test for them keeps the divisor
      // above zero.
      if (g.n != 0) {
        g.dj = 90.0 / g.n;
      } else if (g.nj < 2) {
        g.dj = 0;
      } else {
        g.dj = std::fabs(g.la2 - g.la1) / (g.nj - 1.0);
      }
      if (g.ni == 0xFFFFFFFEu || g.ni == 0xFFFFFFFFu) {
        g.reduced = true;
        // The sum is taken in 64 bits so that a huge nj cannot wrap and pass. The test also bounds
        // the allocation by the section's real size: three rows need 78 octets. A shorter section
        // is no error here; the grid stays marked reduced, without row counts.
        if (s.size() >= 72 + 2 * static_cast<uint64_t>(g.nj)) {
          std::vector<uint32_t> pl(g.nj);
          for (uint32_t j = 0; j < g.nj; ++j) pl[j] = o16(s, 73 + 2 * static_cast<size_t>(j));
          g.pl = std::move(pl);
        }
      }
      return g;
    }
    case 90:
      if (s.size() < 72) return common::err(parse_error("Section 3 template 90 (Space View) too short"));
      g.ni = o32(s, 31);
      g.nj = o32(s, 35);
      g.lap = sm32(s, 39) / 1e6;
      g.lop = sm32(s, 43) / 1e6;
      // These two are taken as stored, without the scaling to metres that the projected templates
      // apply.
      g.di = o32(s, 48);
      g.dj = o32(s, 52);
      g.xp = o32(s, 56) / 1000.0;
      g.yp = o32(s, 60) / 1000.0;
      g.scanning_mode = o8(s, 64);
      // The stored value is the distance from the earth's centre in millionths of its radius,
      // hence the subtraction of one radius: 6610700 gives 5.6107 radii, about 35747 km above the
      // surface.
      g.altitude = (o32(s, 69) / 1e6 - 1.0) * kGrib2EarthRadius;
      return g;
    // An unknown template still parses. Its dimensions are read from octets 31 to 38, where the
    // templates above keep theirs, and only if the section reaches that far.
    default:
      if (s.size() >= 38) {
        g.ni = o32(s, 31);
        g.nj = o32(s, 35);
      }
      return g;
  }
}

}  // namespace detail

namespace {

// Every member of a grid definition, for its one equality: a member added to the struct is added here.
auto grid_members(const Grib2GridDefinition& g) {
  // The tuple holds references, so nothing is copied, and it may be used only while g is alive.
  return std::tie(g.template_number, g.number_of_points, g.shape_of_earth, g.ni, g.nj, g.n, g.reduced, g.pl,
                  g.point_list_octets, g.scanning_mode, g.resolution_flags, g.projection_center, g.la1, g.lo1, g.la2, g.lo2, g.di, g.dj,
                  g.latin1, g.latin2, g.lov, g.lad, g.lat_sp, g.lon_sp, g.rotation, g.lap, g.lop, g.xp, g.yp,
                  g.altitude);
}

}  // namespace

bool Grib2GridDefinition::same_grid(const Grib2GridDefinition& o, Floats floats) const {
  const auto same = [floats](const auto& x, const auto& y) {
    // The test is made at compile time because the cast to 64 bits would not compile for members
    // such as the row list.
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, double>) {
      if (floats == Floats::Bitwise) return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    }
    return x == y;
  };
  const auto a = grid_members(*this);
  const auto b = grid_members(o);
  // The indices come from the tuple's size, so a member added to the tie is compared without a
  // change here. The fold stops at the first difference.
  return [&]<size_t... k>(std::index_sequence<k...>) {
    return (same(std::get<k>(a), std::get<k>(b)) && ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(a)>>{});
}

}  // namespace grib
