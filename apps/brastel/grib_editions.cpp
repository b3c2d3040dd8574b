#include "apps/brastel/grib_editions.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "apps/brastel/earth_radius.h"
#include "apps/brastel/grid_check.h"
#include "grib/grib1.h"

namespace brastel {

template <typename Key>
bool GridCache<Key>::same_radius(float radius) const {
  return std::bit_cast<uint32_t>(radius_) == std::bit_cast<uint32_t>(radius);
}
template class GridCache<std::vector<uint8_t>>;
template class GridCache<grib::Grib2GridDefinition>;

namespace {

// The run's message for a grid that is not placed.
std::string placement_failure(const Placement& placement, const std::string& shown, const std::string& name) {
  switch (placement.kind) {
    case Placement::Kind::CoordinatesFailed:
      return fmt::format("{}: coordinates for {} failed: {}", shown, name, placement.text);
    case Placement::Kind::Refused:
    case Placement::Kind::Placed:
      break;
  }
  return fmt::format("{}: field {}: {}", shown, name, placement.text);
}

Placement outcome(common::Result<LatLonGrid, std::string> checked) {
  if (!checked.ok()) return Placement{Placement::Kind::Refused, {}, std::move(checked).error()};
  return Placement{Placement::Kind::Placed, *checked, {}};
}

Placement place_grib1_grid(const grib::Grib1Grid& grid, float earth_radius_km) {
  using Kind = Placement::Kind;
  uint64_t ni = 0, nj = 0;
  if (const auto* ll = std::get_if<grib::Grib1Grid::LatLon>(&grid.value)) {
    ni = ll->ni;
    nj = ll->nj;
  } else if (const auto* gg = std::get_if<grib::Grib1Grid::Gaussian>(&grid.value)) {
    ni = gg->ni;
    nj = gg->nj;
  }
  // Unpacking returned one value per point, so the value count is the grid's own.
  const uint64_t value_count = ni * nj;
  // Grids of one latitude per row and one longitude per column are checked on their axes.
  auto axes = grib::grib1_axes(grid);
  if (!axes.ok()) return {Kind::CoordinatesFailed, {}, axes.error().debug()};
  if (*axes) return outcome(check_axes((*axes)->lats, (*axes)->lons, value_count, earth_radius_km));
  auto points = grib::grib1_points(grid);
  if (!points.ok()) return {Kind::CoordinatesFailed, {}, points.error().debug()};
  std::vector<double> lats, lons;
  lats.reserve(points->size());
  lons.reserve(points->size());
  for (const auto& p : *points) {
    lats.push_back(p.lat);
    lons.push_back(p.lon);
  }
  return outcome(check_points(ni, nj, lats, lons, value_count, earth_radius_km));
}

// Grids of one latitude per row and one longitude per column are checked on their axes; the value count is
// the grid's point count (unpacking returned one value per point), so the outcome is the grid's own.
Placement place_grib2_grid(const grib::Grib2GridDefinition& g, float earth_radius_km, uint64_t value_count) {
  auto axes = g.axes();
  if (!axes.ok()) return outcome(common::err(axes.error().message()));
  if (*axes) return outcome(check_axes((*axes)->lats, (*axes)->lons, value_count, earth_radius_km));
  auto coords = g.coordinates();
  if (!coords.ok()) return outcome(common::err(coords.error().message()));
  return outcome(check_points(g.ni, g.nj, coords->lats, coords->lons, value_count, earth_radius_km));
}

// The radius of a GRIB2 shape-of-earth code (code table 3.2), or the refusal text.
common::Result<float, std::string> grib2_earth_radius_km(uint8_t shape_of_earth) {
  switch (shape_of_earth) {
    case 0:
      return kRadiusEcmwfKm;
    case 6:
      return kRadiusShape6Km;
    case 8:
      return kRadiusShape8Km;
    case 1:
      return common::err(std::string(
          "GRIB2 shape-of-earth 1 carries a scaled radius in the grid definition template, which this decoder "
          "does not surface; refusing rather than writing a guessed earth radius into every record header"));
    default:
      return common::err(fmt::format("unknown GRIB2 shape-of-earth code {}; WPS's rd_grib2.F stops here too",
                                     shape_of_earth));
  }
}

// The grid kinds the intermediate format cannot carry, refused by name before a field of them is decoded:
// their values do not fill the regular grid their header's dimensions suggest (the rows of a reduced grid
// hold different numbers of points, a spectral field holds coefficients), so decoding first would fail on
// the payload's size or a sanity limit instead of saying what the field is.
std::string unwritable_kind(const std::string& shown, const std::string& name, const std::string& kind) {
  return fmt::format("{}: field {} is {}, which this tool does not write to the intermediate format", shown, name,
                     kind);
}

// GRIB1 code table 6, the data representation types the decoder keeps as Unknown; `reduced` when the grid
// marks a dimension missing.
std::string grib1_kind(uint8_t type, bool reduced) {
  const auto grid = [type, reduced](const char* what) {
    return fmt::format("on a {}{} grid (GRIB1 data representation type {})", reduced ? "reduced " : "", what, type);
  };
  const auto spectral = [type](const char* what) {
    return fmt::format("a {} (spectral) field (GRIB1 data representation type {})", what, type);
  };
  switch (type) {
    case 1: return grid("Mercator");
    case 2: return grid("gnomonic");
    case 6: return grid("Universal Transverse Mercator");
    case 7: return grid("simple polyconic");
    case 8: return grid("Albers equal-area");
    case 9: return grid("Miller cylindrical");
    case 10: return grid("rotated lat/lon");
    case 13: return grid("oblique Lambert conformal");
    case 14: return grid("rotated Gaussian");
    case 20: return grid("stretched lat/lon");
    case 24: return grid("stretched Gaussian");
    case 30: return grid("stretched and rotated lat/lon");
    case 34: return grid("stretched and rotated Gaussian");
    case 50: return spectral("spherical harmonic");
    case 60: return spectral("rotated spherical harmonic");
    case 70: return spectral("stretched spherical harmonic");
    case 80: return spectral("stretched and rotated spherical harmonic");
    case 90: return grid("space view perspective");
    default: return fmt::format("on a grid of GRIB1 data representation type {}", type);
  }
}

// A projected grid, named with its size and where the file says what it is. Its points may lie close to
// parallels and meridians (a polar stereographic grid of metres of spacing passes any tolerance), yet it is
// no latitude/longitude grid: the format's lat/lon projection would place its points wrongly.
std::string projected_kind(const char* what, uint64_t nx, uint64_t ny, const std::string& where) {
  return fmt::format("on a {} grid of {} x {} points ({})", what, nx, ny, where);
}

// A quasi-regular grid marks its varying dimension missing (all ones) and lists the points of each row.
std::optional<std::string> grib1_unwritable(const grib::Grib1GridDescription& gds) {
  constexpr uint16_t kMissing = 0xFFFF;
  const grib::Grib1Grid& grid = gds.grid;
  if (const auto* ll = std::get_if<grib::Grib1Grid::LatLon>(&grid.value)) {
    if (ll->ni == kMissing || ll->nj == kMissing) return std::string("on a reduced lat/lon grid");
  } else if (const auto* gg = std::get_if<grib::Grib1Grid::Gaussian>(&grid.value)) {
    if (gg->ni == kMissing || gg->nj == kMissing) return std::string("on a reduced Gaussian grid");
  } else if (const auto* lc = std::get_if<grib::Grib1Grid::LambertConformal>(&grid.value)) {
    return projected_kind("Lambert conformal", lc->nx, lc->ny, "GRIB1 data representation type 3");
  } else if (const auto* ps = std::get_if<grib::Grib1Grid::PolarStereographic>(&grid.value)) {
    return projected_kind("polar stereographic", ps->nx, ps->ny, "GRIB1 data representation type 5");
  } else if (const auto* other = std::get_if<grib::Grib1Grid::Unknown>(&grid.value)) {
    // The rotated and stretched lat/lon and Gaussian types keep Ni and Nj in octets 7-10, as type 0 does.
    const uint8_t type = other->data_representation_type;
    const bool ni_nj = type % 10 == 0 || type % 10 == 4;
    const auto missing = [&](size_t at) {
      return gds.raw.size() >= at + 2 && (uint16_t{gds.raw[at]} << 8 | gds.raw[at + 1]) == kMissing;
    };
    return grib1_kind(type, type >= 10 && type <= 34 && ni_nj && (missing(6) || missing(8)));
  }
  return std::nullopt;
}

// GRIB2 code table 3.1, the projections the decoder places; their points are never a lat/lon grid.
const char* grib2_projection(uint16_t template_number) {
  switch (template_number) {
    case 10: return "Mercator";
    case 20: return "polar stereographic";
    case 30: return "Lambert conformal";
    case 90: return "space view perspective";
    default: return nullptr;
  }
}

// GRIB2 code table 3.1, the families whose reduced forms and spectral forms are named.
const char* grib2_family(uint16_t template_number) {
  switch (template_number) {
    case 0: return "lat/lon";
    case 1: return "rotated lat/lon";
    case 2: return "stretched lat/lon";
    case 3: return "stretched and rotated lat/lon";
    case 40: return "Gaussian";
    case 41: return "rotated Gaussian";
    case 42: return "stretched Gaussian";
    case 43: return "stretched and rotated Gaussian";
    case 50: return "spherical harmonic";
    case 51: return "rotated spherical harmonic";
    case 52: return "stretched spherical harmonic";
    case 53: return "stretched and rotated spherical harmonic";
    default: return nullptr;
  }
}

// A reduced grid carries a list of points per row (octet 11 gives its entries' size) and, in the lat/lon
// and Gaussian templates, marks Ni missing; any other template the decoder cannot place is refused with
// the decoder's own text, and a projected one it places by its kind.
std::optional<std::string> grib2_unwritable(const grib::Grib2GridDefinition& g, const std::string& shown,
                                            const std::string& name) {
  const uint16_t t = g.template_number;
  const char* family = grib2_family(t);
  const bool latlon_or_gaussian = t <= 3 || (t >= 40 && t <= 43);
  const bool dimension_missing = latlon_or_gaussian && (g.ni == 0xFFFFFFFFu || g.nj == 0xFFFFFFFFu);
  if (g.reduced || g.point_list_octets != 0 || dimension_missing) {
    if (latlon_or_gaussian) return unwritable_kind(shown, name, fmt::format("on a reduced {} grid", family));
    return unwritable_kind(shown, name,
                           fmt::format("on a reduced (quasi-regular) grid of grid definition template 3.{}", t));
  }
  if (t >= 50 && t <= 53) {
    return unwritable_kind(shown, name, fmt::format("a {} (spectral) field (grid definition template 3.{})", family, t));
  }
  if (auto unplaced = g.unplaced_template()) return fmt::format("{}: field {}: {}", shown, name, unplaced->message());
  if (const char* projection = grib2_projection(t)) {
    return unwritable_kind(shown, name,
                           projected_kind(projection, g.ni, g.nj, fmt::format("grid definition template 3.{}", t)));
  }
  return std::nullopt;
}

// The decoder bounds the points of a field it unpacks; a larger field is refused before it is decoded, in
// the user's words rather than the decoder's. The bound is of the grid's own rows and columns, which the
// coordinates of every placed grid also hold to.
std::optional<std::string> too_many_points(uint64_t nx, uint64_t ny, uint64_t limit, const std::string& shown,
                                           const std::string& name) {
  const uint64_t points = nx * ny;  // two counts of at most 32 bits each
  if (points <= limit) return std::nullopt;
  return fmt::format("{}: field {} has {} points ({} x {}); brastel decodes at most {} points a field", shown, name,
                     points, nx, ny, limit);
}

}  // namespace

common::Result<bool, grib::GribError> Grib1Edition::next(Reader& reader, std::vector<Field>& fields) {
  static const grib::Grib1WarningSink warn = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  fields.resize(1);
  ASSIGN_OR_RETURN(const bool more, reader->next(fields[0], warn));
  if (!more) fields.clear();
  return more;
}

Selection Grib1Edition::select(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa,
                               const std::string& shown) {
  const grib::Grib1ProductDefinition& pds = field.pds;
  Selection s;
  s.match = match_grib1_level(rows, {pds.parameter, pds.level_type, pds.level, pds.level_octets[0], pds.level_octets[1]},
                              pmin_pa);
  if (s.match.kind != FieldMatch::Kind::Selected) return s;
  const std::string& name = s.match.row->metgrid_name;
  if (!field.gds) {
    s.refusal = fmt::format("{}: field {} has no GDS", shown, name);
  } else if (auto kind = grib1_unwritable(*field.gds)) {
    s.refusal = unwritable_kind(shown, name, *kind);
  } else if (const auto* ll = std::get_if<grib::Grib1Grid::LatLon>(&field.gds->grid.value)) {
    s.refusal = too_many_points(ll->ni, ll->nj, grib::kGrib1MaxPoints, shown, name);
  } else if (const auto* gg = std::get_if<grib::Grib1Grid::Gaussian>(&field.gds->grid.value)) {
    s.refusal = too_many_points(gg->ni, gg->nj, grib::kGrib1MaxPoints, shown, name);
  }
  return s;
}

common::Result<LatLonGrid, std::string> Grib1Edition::place(const Field& field, const MapSource& source, uint64_t,
                                                            const std::string& shown, const std::string& name) {
  const float radius = source.grib1_earth_radius_km;
  const Placement& placed =
      grids_.get(field.gds->raw, radius, [&] { return place_grib1_grid(field.gds->grid, radius); });
  if (placed.kind != Placement::Kind::Placed) return common::err(placement_failure(placed, shown, name));
  return placed.grid;
}

FieldFiling Grib1Edition::filing(const Field& field) { return {grib1_field_time(field.pds), std::nullopt}; }

Selection Grib2Edition::select(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa,
                               const std::string& shown) {
  const grib::Grib2ProductDefinition& product = field.product;
  Selection s;
  s.match = match_grib2_level(rows,
                              {field.discipline, product.parameter_category, product.parameter_number,
                               product.first_surface_type, product.first_surface_value, product.second_surface_value},
                              pmin_pa);
  if (s.match.kind == FieldMatch::Kind::Selected) {
    const std::string& name = s.match.row->metgrid_name;
    s.refusal = grib2_unwritable(field.grid, shown, name);
    if (!s.refusal) s.refusal = too_many_points(field.grid.ni, field.grid.nj, grib::kGrib2MaxPoints, shown, name);
  }
  return s;
}

// The grid kinds the format cannot carry were refused in select, before decoding.
common::Result<LatLonGrid, std::string> Grib2Edition::place(const Field& field, const MapSource&, uint64_t value_count,
                                                            const std::string& shown, const std::string& name) {
  auto radius = grib2_earth_radius_km(field.grid.shape_of_earth);
  if (!radius.ok()) return common::err(fmt::format("{}: field {}: {}", shown, name, radius.error()));
  const Placement& placed =
      grids_.get(field.grid, *radius, [&] { return place_grib2_grid(field.grid, *radius, value_count); });
  if (placed.kind != Placement::Kind::Placed) return common::err(placement_failure(placed, shown, name));
  return placed.grid;
}

FieldFiling Grib2Edition::filing(const Field& field) {
  FieldFiling f{grib2_field_time(field.reference_time, field.product.time_unit, field.product.forecast_time),
                std::nullopt};
  const double top = field.product.first_surface_value;
  const double bottom = field.product.second_surface_value;
  if (field.product.first_surface_type == 106 && std::isfinite(bottom) && bottom > top) f.layer_depths = {top, bottom};
  return f;
}

}  // namespace brastel
