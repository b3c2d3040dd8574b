#include "grib/grib2/parser.h"

#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"

namespace grib {
namespace grib2 {
namespace {

using Bytes = std::span<const uint8_t>;

GribError parse_error(std::string text) { return GribError::parse(std::move(text)); }

// Octet accessors by the format's own 1-based octet numbers; callers have tested the section length.
uint8_t o8(Bytes s, size_t octet) { return s[octet - 1]; }
uint16_t o16(Bytes s, size_t octet) { return common::load_be16(s.data() + octet - 1); }
uint32_t o32(Bytes s, size_t octet) { return common::load_be32(s.data() + octet - 1); }
int64_t sm32(Bytes s, size_t octet) {
  const uint32_t v = o32(s, octet);
  const int64_t magnitude = v & 0x7FFFFFFFu;
  return (v & 0x80000000u) ? -magnitude : magnitude;
}
int16_t sm16(Bytes s, size_t octet) {
  const uint16_t v = o16(s, octet);
  const int16_t magnitude = static_cast<int16_t>(v & 0x7FFF);
  return (v & 0x8000) ? static_cast<int16_t>(-magnitude) : magnitude;
}
float f32(Bytes s, size_t octet) {
  const uint32_t bits = o32(s, octet);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

common::Result<uint8_t, GribError> read_u8_at(Bytes s, size_t offset) { return read_u8(s, offset); }

}  // namespace

common::Result<uint8_t, GribError> read_u8(Bytes s, size_t offset) {
  if (offset >= s.size()) return common::err(parse_error(fmt::format("read_u8: offset {} out of range (len={})", offset, s.size())));
  return s[offset];
}
common::Result<uint16_t, GribError> read_u16(Bytes s, size_t offset) {
  if (offset > s.size() || s.size() - offset < 2) {
    return common::err(parse_error(fmt::format("read_u16: offset {} out of range (len={})", offset, s.size())));
  }
  return common::load_be16(s.data() + offset);
}
common::Result<uint32_t, GribError> read_u32(Bytes s, size_t offset) {
  if (offset > s.size() || s.size() - offset < 4) {
    return common::err(parse_error(fmt::format("read_u32: offset {} out of range (len={})", offset, s.size())));
  }
  return common::load_be32(s.data() + offset);
}
common::Result<uint64_t, GribError> read_u64(Bytes s, size_t offset) {
  if (offset > s.size() || s.size() - offset < 8) {
    return common::err(parse_error(fmt::format("read_u64: offset {} out of range (len={})", offset, s.size())));
  }
  return common::load_be64(s.data() + offset);
}
common::Result<int64_t, GribError> read_i32_sign_magnitude(Bytes s, size_t offset) {
  ASSIGN_OR_RETURN(const uint32_t v, read_u32(s, offset));
  const int64_t magnitude = v & 0x7FFFFFFFu;
  return (v & 0x80000000u) ? -magnitude : magnitude;
}

std::optional<double> read_scaled_value(Bytes s, size_t scale_octet, size_t value_octet) {
  const uint8_t scale = o8(s, scale_octet);
  const uint32_t value = o32(s, value_octet);
  if (scale == 255 || value == 0xFFFFFFFFu) return std::nullopt;
  const int exponent = (scale & 0x80) ? (scale & 0x7F) : -static_cast<int>(scale);
  const double factor = std::pow(10.0, exponent);
  return static_cast<double>(value) * factor;
}

bool is_valid_date(int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned limit = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= limit;
}

namespace {

std::optional<Grib2DateTime> date_time_at(Bytes s, size_t octet) {
  const uint16_t year = o16(s, octet);
  const uint8_t month = o8(s, octet + 2), day = o8(s, octet + 3);
  const uint8_t hour = o8(s, octet + 4), minute = o8(s, octet + 5), second = o8(s, octet + 6);
  if (!is_valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Grib2DateTime{year, month, day, hour, minute, second};
}

// A fixed-surface value: the scale octet's top bit turns the division by a power of ten into a
// multiplication.
double surface_value(Bytes s, size_t scale_octet, size_t value_octet) {
  const uint8_t scale = o8(s, scale_octet);
  const double v = o32(s, value_octet);
  if (scale & 0x80) return v * std::pow(10.0, scale & 0x7F);
  return v / std::pow(10.0, scale);
}

common::Result<Grib2GridDefinition, GribError> parse_grid_template_0(Bytes s, Grib2GridDefinition g) {
  if (s.size() < 72) return common::err(parse_error("Section 3 template 0 too short"));
  g.ni = o32(s, 31);
  g.nj = o32(s, 35);
  const uint32_t basic = o32(s, 39), subdivisions = o32(s, 43);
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

common::Result<Grib2Identification, GribError> parse_identification_section(Bytes s) {
  if (s.size() < 21) return common::err(parse_error("Section 1 too short"));
  Grib2Identification id;
  id.centre = o16(s, 6);
  id.subcentre = o16(s, 8);
  id.master_table_version = o8(s, 10);
  id.local_table_version = o8(s, 11);
  id.reference_significance = o8(s, 12);
  const uint16_t year = o16(s, 13);
  const uint8_t month = o8(s, 15), day = o8(s, 16), hour = o8(s, 17), minute = o8(s, 18), second = o8(s, 19);
  if (!is_valid_date(year, month, day)) return common::err(parse_error(fmt::format("Invalid date: {}-{}-{}", year, month, day)));
  if (hour > 23 || minute > 59 || second > 59) {
    return common::err(parse_error(fmt::format("Invalid time: {}:{}:{}", hour, minute, second)));
  }
  id.reference_time = Grib2DateTime{year, month, day, hour, minute, second};
  id.production_status = o8(s, 20);
  id.data_type = o8(s, 21);
  return id;
}

common::Result<Grib2GridDefinition, GribError> parse_grid_definition_section(Bytes s) {
  if (s.size() < 14) return common::err(parse_error("Section 3 too short"));
  Grib2GridDefinition g;
  g.number_of_points = o32(s, 7);
  g.template_number = o16(s, 13);
  g.shape_of_earth = s.size() > 14 ? o8(s, 15) : 0;
  switch (g.template_number) {
    case 0:
      return parse_grid_template_0(s, g);
    case 1: {
      ASSIGN_OR_RETURN(g, parse_grid_template_0(s, g));
      if (s.size() < 84) return common::err(parse_error("Section 3 template 1 (Rotated Lat/Lon) too short"));
      g.lat_sp = sm32(s, 73) / 1e6;
      g.lon_sp = sm32(s, 77) / 1e6;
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
      if (g.n != 0) {
        g.dj = 90.0 / g.n;
      } else if (g.nj < 2) {
        g.dj = 0;
      } else {
        g.dj = std::fabs(g.la2 - g.la1) / (g.nj - 1.0);
      }
      if (g.ni == 0xFFFFFFFEu || g.ni == 0xFFFFFFFFu) {
        g.reduced = true;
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
      g.di = o32(s, 48);
      g.dj = o32(s, 52);
      g.xp = o32(s, 56) / 1000.0;
      g.yp = o32(s, 60) / 1000.0;
      g.scanning_mode = o8(s, 64);
      g.altitude = (o32(s, 69) / 1e6 - 1.0) * 6371229.0;
      return g;
    default:
      if (s.size() >= 38) {
        g.ni = o32(s, 31);
        g.nj = o32(s, 35);
      }
      return g;
  }
}

namespace {

// The statistical block of templates 4.8-4.12 and 4.42 at octet k: the end of the overall interval and
// the first time range.
void parse_statistical_interval(Bytes s, size_t k, Grib2ProductDefinition& p) {
  if (s.size() >= k + 6) p.interval_end = date_time_at(s, k);
  if (s.size() >= k + 23) {
    p.statistical_process = o8(s, k + 12);
    p.time_range_unit = o8(s, k + 14);
    p.time_range_length = o32(s, k + 15);
  }
}

void parse_product_common(Bytes s, Grib2ProductDefinition& p) {
  if (s.size() < 28) return;
  p.parameter_category = o8(s, 10);
  p.parameter_number = o8(s, 11);
  p.generating_process = o8(s, 12);
  p.background_process = o8(s, 13);
  p.forecast_process = o8(s, 14);
  p.time_unit = o8(s, 18);
  p.forecast_time = o32(s, 19);
  p.first_surface_type = o8(s, 23);
  p.first_surface_value = surface_value(s, 24, 25);
  if (s.size() < 34) return;
  p.second_surface_type = o8(s, 29);
  if (p.second_surface_type != 255) p.second_surface_value = surface_value(s, 30, 31);
}

bool is_chemical_template(uint16_t t) { return t == 40 || t == 41 || t == 42 || t == 44 || t == 48; }

// Fixed length of the chemical and aerosol templates, before any coordinate values.
common::Result<uint64_t, GribError> product_template_fixed_length(Bytes s, uint16_t t) {
  switch (t) {
    case 40: return uint64_t{36};
    case 41: return uint64_t{39};
    case 44: return uint64_t{45};
    case 48: return uint64_t{58};
    default: break;
  }
  ASSIGN_OR_RETURN(const uint8_t n, read_u8_at(s, 43));
  if (n == 0) return common::err(parse_error("Section 4 template 42 has zero time ranges"));
  return uint64_t{48} + 12u * uint64_t{n};
}

std::optional<size_t> statistical_block_octet(uint16_t t) {
  switch (t) {
    case 8: return 35;
    case 9: return 48;
    case 10: return 36;
    case 11: return 38;
    case 12: return 37;
    default: return std::nullopt;
  }
}

common::Result<Grib2ProductDefinition, GribError> locate_coordinate_values(Bytes s, uint16_t t, uint16_t nv,
                                                                           Grib2ProductDefinition p) {
  if (nv == 0) return p;
  uint64_t fixed = 0;
  switch (t) {
    case 0: fixed = 34; break;
    case 1: fixed = 37; break;
    case 2: fixed = 36; break;
    case 5: fixed = 47; break;
    case 6: fixed = 35; break;
    case 40: fixed = 36; break;
    case 41: fixed = 39; break;
    case 44: fixed = 45; break;
    case 48: fixed = 58; break;
    case 42: {
      ASSIGN_OR_RETURN(fixed, product_template_fixed_length(s, 42));
      break;
    }
    default: {
      const auto k = statistical_block_octet(t);
      if (!k) {
        return common::err(parse_error(fmt::format(
            "Section 4 declares {} coordinate values behind product definition template {}, whose fixed length is "
            "not modeled here; the coordinate tail cannot be located",
            nv, t)));
      }
      ASSIGN_OR_RETURN(const uint8_t n, read_u8_at(s, *k + 6));
      if (n == 0) return common::err(parse_error(fmt::format("Section 4 template {} has zero time ranges", t)));
      fixed = *k + 11 + 12u * uint64_t{n};
    }
  }
  const uint64_t needed = fixed + 4u * uint64_t{nv};
  if (s.size() < needed) {
    return common::err(parse_error(fmt::format(
        "Section 4 declares {} coordinate values but is {} bytes; template {} plus the coordinate tail needs {}", nv,
        s.size(), t, needed)));
  }
  p.coordinate_values.resize(nv);
  const size_t tail = s.size() - 4u * size_t{nv};
  for (size_t i = 0; i < nv; ++i) p.coordinate_values[i] = f32(s, tail + 4 * i + 1);
  return p;
}

}  // namespace

common::Result<Grib2ProductDefinition, GribError> parse_product_definition(Bytes s) {
  if (s.size() < 11) return common::err(parse_error("Section 4 too short"));
  const uint16_t nv = o16(s, 6);
  const uint16_t t = o16(s, 8);
  Grib2ProductDefinition p;
  p.template_number = t;
  if (is_chemical_template(t)) {
    ASSIGN_OR_RETURN(const uint64_t fixed, product_template_fixed_length(s, t));
    const uint64_t expected = fixed + 4u * uint64_t{nv};
    if (s.size() != expected) {
      return common::err(parse_error(fmt::format(
          "Section 4 template {} truncated or inconsistent: {} bytes, expected {} including coordinate values", t,
          s.size(), expected)));
    }
    // The chemical templates interleave their own octets with those of template 4.0; composing the 4.0
    // layout lets one reader fill the common members.
    size_t g = 14, h = 25;
    if (t == 44) {
      g = 25;
      h = 34;
    } else if (t == 48) {
      g = 36;
      h = 47;
    }
    std::vector<uint8_t> composed(34, 0);
    composed[9] = o8(s, 10);
    composed[10] = o8(s, 11);
    std::memcpy(composed.data() + 11, s.data() + g - 1, 7);
    if (t == 44) {
      const uint16_t ft = o16(s, 32);
      composed[18] = 0;
      composed[19] = 0;
      composed[20] = static_cast<uint8_t>(ft >> 8);
      composed[21] = static_cast<uint8_t>(ft);
    } else {
      std::memcpy(composed.data() + 18, s.data() + g - 1 + 7, 4);
    }
    std::memcpy(composed.data() + 22, s.data() + h - 1, 12);
    parse_product_common(composed, p);
    p.template_number = t;
    if (t <= 42) {
      if (o16(s, 12) != 0xFFFF) p.constituent_type = o16(s, 12);
      if (t == 41) {
        p.ensemble_type = o8(s, 37);
        p.perturbation_number = o8(s, 38);
        p.ensemble_size = o8(s, 39);
      }
      if (t == 42) {
        parse_statistical_interval(s, 37, p);
        if (!p.interval_end) return common::err(parse_error("Section 4 template 42 invalid interval end"));
      }
    } else {
      if (o16(s, 12) != 0xFFFF) p.aerosol_type = o16(s, 12);
      p.aerosol_size = Grib2Interval{o8(s, 14), read_scaled_value(s, 15, 16), read_scaled_value(s, 20, 21)};
      if (t == 48) p.wavelength = Grib2Interval{o8(s, 25), read_scaled_value(s, 26, 27), read_scaled_value(s, 31, 32)};
    }
    return locate_coordinate_values(s, t, nv, std::move(p));
  }
  if (t == 0 && s.size() < 34) {
    return common::err(parse_error("Section 4 template 0 is truncated before the second fixed surface"));
  }
  parse_product_common(s, p);
  const auto ensemble = [&](size_t at) {
    p.ensemble_type = o8(s, at);
    p.perturbation_number = o8(s, at + 1);
    p.ensemble_size = o8(s, at + 2);
  };
  const auto derived = [&](size_t at) {
    p.derived_forecast = o8(s, at);
    p.ensemble_size = o8(s, at + 1);
  };
  const auto probability = [&]() {
    p.probability_number = o8(s, 35);
    p.probability_count = o8(s, 36);
    p.probability_type = o8(s, 37);
    p.probability_lower = read_scaled_value(s, 38, 39);
    p.probability_upper = read_scaled_value(s, 43, 44);
  };
  switch (t) {
    case 1: if (s.size() >= 37) ensemble(35); break;
    case 2: if (s.size() >= 36) derived(35); break;
    case 5: if (s.size() >= 47) probability(); break;
    case 6: if (s.size() >= 35) p.percentile = o8(s, 35); break;
    case 8: parse_statistical_interval(s, 35, p); break;
    case 9:
      if (s.size() >= 47) probability();
      parse_statistical_interval(s, 48, p);
      break;
    case 10:
      if (s.size() >= 35) p.percentile = o8(s, 35);
      parse_statistical_interval(s, 36, p);
      break;
    case 11:
      if (s.size() >= 37) ensemble(35);
      parse_statistical_interval(s, 38, p);
      break;
    case 12:
      if (s.size() >= 36) derived(35);
      parse_statistical_interval(s, 37, p);
      break;
    default: break;
  }
  return locate_coordinate_values(s, t, nv, std::move(p));
}

namespace {

common::Result<Grib2DataRepresentation, GribError> parse_simple_packing(Bytes s, Grib2DataRepresentation d) {
  if (s.size() < 21) return common::err(parse_error("Section 5 simple packing too short"));
  d.reference_value = f32(s, 12);
  d.binary_scale = sm16(s, 16);
  d.decimal_scale = sm16(s, 18);
  d.bits_per_value = o8(s, 20);
  d.original_type = o8(s, 21);
  return d;
}

common::Result<Grib2DataRepresentation, GribError> parse_complex_packing(Bytes s, Grib2DataRepresentation d) {
  ASSIGN_OR_RETURN(d, parse_simple_packing(s, d));
  if (s.size() < 47) return common::err(parse_error("Section 5 complex packing too short"));
  d.group_splitting = o8(s, 22);
  d.missing_value_management = o8(s, 23);
  d.primary_missing = o32(s, 24);
  d.secondary_missing = o32(s, 28);
  d.number_of_groups = o32(s, 32);
  d.group_width_reference = o8(s, 36);
  d.group_width_bits = o8(s, 37);
  d.group_length_reference = o32(s, 38);
  d.group_length_increment = o8(s, 42);
  d.last_group_length = o32(s, 43);
  d.group_length_bits = o8(s, 47);
  return d;
}

}  // namespace

common::Result<Grib2DataRepresentation, GribError> parse_data_representation_section(Bytes s) {
  if (s.size() < 12) return common::err(parse_error("Section 5 too short"));
  Grib2DataRepresentation d;
  d.number_of_values = o32(s, 6);
  d.template_number = o16(s, 10);
  switch (d.template_number) {
    case 0: case 40: case 41: case 50: case 51: case 200:
      return parse_simple_packing(s, d);
    case 61: {
      // Octet 21 starts the pre-processing parameter here; there is no original-type octet.
      ASSIGN_OR_RETURN(d, parse_simple_packing(s, d));
      if (s.size() < 24) return common::err(parse_error("Section 5 logarithmic packing too short"));
      d.original_type = 0;
      d.preprocessing_parameter = f32(s, 21);
      return d;
    }
    case 2:
      return parse_complex_packing(s, d);
    case 3: {
      ASSIGN_OR_RETURN(d, parse_complex_packing(s, d));
      if (s.size() < 49) return common::err(parse_error("Section 5 complex+spatial too short"));
      d.spatial_order = o8(s, 48);
      d.spatial_octets = o8(s, 49);
      return d;
    }
    case 4: {
      const uint8_t precision = o8(s, 12);
      switch (precision) {
        case 1: d.bits_per_value = 32; break;
        case 2: d.bits_per_value = 64; break;
        case 3: d.bits_per_value = 128; break;
        default:
          return common::err(parse_error(fmt::format(
              "Section 5 template 4 declares precision code {}, which is not an IEEE width in Code Table 5.7",
              precision)));
      }
      return d;
    }
    case 42: {
      ASSIGN_OR_RETURN(d, parse_simple_packing(s, d));
      if (s.size() < 25) return common::err(parse_error("Section 5 CCSDS packing too short"));
      d.ccsds_flags = o8(s, 22);
      d.ccsds_block_size = o8(s, 23);
      d.ccsds_rsi = o16(s, 24);
      return d;
    }
    default:
      if (s.size() < 20) return d;
      return parse_simple_packing(s, d);
  }
}

common::Result<Grib2BitmapSection, GribError> parse_bitmap_section(Bytes s) {
  if (s.size() < 6) return common::err(parse_error("Section 6 too short"));
  Grib2BitmapSection b;
  b.indicator = o8(s, 6);
  if (b.indicator == 0) {
    b.flags.resize((s.size() - 6) * 8);
    for (size_t i = 6; i < s.size(); ++i) {
      const uint8_t octet = s[i];
      for (unsigned bit = 0; bit < 8; ++bit) b.flags[(i - 6) * 8 + bit] = (octet >> (7 - bit)) & 1;
    }
  } else if (b.indicator != 254 && b.indicator != 255) {
    return common::err(parse_error(fmt::format("unsupported Section 6 bitmap indicator {}", b.indicator)));
  }
  return b;
}

}  // namespace grib2

bool Grib2GridDefinition::same_grid(const Grib2GridDefinition& o) const {
  return template_number == o.template_number && number_of_points == o.number_of_points &&
         shape_of_earth == o.shape_of_earth && ni == o.ni && nj == o.nj && n == o.n && reduced == o.reduced &&
         pl == o.pl && scanning_mode == o.scanning_mode && resolution_flags == o.resolution_flags &&
         projection_center == o.projection_center && la1 == o.la1 && lo1 == o.lo1 && la2 == o.la2 &&
         lo2 == o.lo2 && di == o.di && dj == o.dj && latin1 == o.latin1 && latin2 == o.latin2 && lov == o.lov &&
         lad == o.lad && lat_sp == o.lat_sp && lon_sp == o.lon_sp && rotation == o.rotation && lap == o.lap &&
         lop == o.lop && xp == o.xp && yp == o.yp && altitude == o.altitude;
}

namespace {

using grib2::Bytes;

enum class Order { kIdle, kAfter4, kAfter5, kAfter6 };

struct MessageState {
  Order order = Order::kIdle;
  std::optional<grib2::Grib2Identification> identification;
  std::optional<Grib2GridDefinition> grid;
  std::optional<std::vector<bool>> remembered_bitmap;
  std::optional<Grib2GridDefinition> remembered_grid;
  Grib2Field field;
  std::vector<Grib2Field> fields;
};

common::Result<void, GribError> complete_field(MessageState& st, Bytes section) {
  Grib2Field& f = st.field;
  f.data.assign(section.begin() + 5, section.end());
  const uint32_t points = f.grid.number_of_points;
  if (points == 0) return common::err(grib2::parse_error("Section 3 declares zero data points"));
  if (!f.bitmap) {
    if (f.packing.number_of_values != points) {
      return common::err(grib2::parse_error(fmt::format("Section 5 declares {} values without a bitmap; Section 3 declares {}",
                                                        f.packing.number_of_values, points)));
    }
  } else {
    std::vector<bool>& bm = *f.bitmap;
    const uint64_t padded = (uint64_t{points} + 7) / 8 * 8;
    bool padding_clear = bm.size() == padded;
    for (size_t i = points; padding_clear && i < bm.size(); ++i) padding_clear = !bm[i];
    if (!padding_clear) {
      return common::err(grib2::parse_error(
          fmt::format("Section 6 bitmap has invalid length/padding ({} bits); Section 3 declares {}", bm.size(), points)));
    }
    bm.resize(points);
    uint64_t present = 0;
    for (bool b : bm) present += b;
    if (present != f.packing.number_of_values) {
      return common::err(grib2::parse_error(fmt::format("Section 6 bitmap has {} present cells; Section 5 declares {} values",
                                                        present, f.packing.number_of_values)));
    }
  }
  st.fields.push_back(std::move(st.field));
  st.field = Grib2Field{};
  return {};
}

common::Result<void, GribError> take_section(MessageState& st, unsigned number, Bytes s) {
  using grib2::parse_error;
  switch (number) {
    case 1: {
      if (st.order != Order::kIdle || st.identification || st.grid || !st.fields.empty()) {
        return common::err(parse_error("Section 1 is duplicated or out of order"));
      }
      ASSIGN_OR_RETURN(st.identification, grib2::parse_identification_section(s));
      return {};
    }
    case 2:
      if (st.order != Order::kIdle || !st.identification) return common::err(parse_error("Section 2 is out of order"));
      return {};
    case 3: {
      if (st.order != Order::kIdle || !st.identification) {
        return common::err(parse_error("Section 3 is missing Section 1 or interrupts a field"));
      }
      ASSIGN_OR_RETURN(st.grid, grib2::parse_grid_definition_section(s));
      return {};
    }
    case 4: {
      if (st.order != Order::kIdle || !st.identification || !st.grid) {
        return common::err(parse_error("Section 4 is missing a grid or interrupts a field"));
      }
      ASSIGN_OR_RETURN(Grib2ProductDefinition product, grib2::parse_product_definition(s));
      const auto& id = *st.identification;
      Grib2Field& f = st.field;
      f.centre = id.centre;
      f.subcentre = id.subcentre;
      f.master_table_version = id.master_table_version;
      f.local_table_version = id.local_table_version;
      f.reference_significance = id.reference_significance;
      f.reference_time = id.reference_time;
      f.production_status = id.production_status;
      f.data_type = id.data_type;
      f.product = std::move(product);
      f.grid = *st.grid;
      st.order = Order::kAfter4;
      return {};
    }
    case 5: {
      if (st.order != Order::kAfter4) return common::err(parse_error("Section 5 must immediately follow Section 4"));
      ASSIGN_OR_RETURN(st.field.packing, grib2::parse_data_representation_section(s));
      st.order = Order::kAfter5;
      return {};
    }
    case 6: {
      if (st.order != Order::kAfter5) return common::err(parse_error("Section 6 must immediately follow Section 5"));
      ASSIGN_OR_RETURN(grib2::Grib2BitmapSection b, grib2::parse_bitmap_section(s));
      if (b.indicator == 0) {
        st.remembered_bitmap = b.flags;
        st.remembered_grid = st.grid;
        st.field.bitmap = std::move(b.flags);
      } else if (b.indicator == 254) {
        if (!st.remembered_bitmap) {
          return common::err(parse_error("Section 6 requests bitmap 254 without a previous bitmap"));
        }
        if (!st.remembered_grid->same_grid(*st.grid)) {
          return common::err(parse_error("Section 6 bitmap 254 crosses an incompatible Section 3 grid"));
        }
        st.field.bitmap = *st.remembered_bitmap;
      } else {
        st.remembered_bitmap.reset();
        st.remembered_grid.reset();
        st.field.bitmap.reset();
      }
      st.order = Order::kAfter6;
      return {};
    }
    default: {
      if (st.order != Order::kAfter6) return common::err(parse_error("Section 7 must immediately follow Section 6"));
      RETURN_IF_ERROR(complete_field(st, s));
      st.order = Order::kIdle;
      return {};
    }
  }
}

}  // namespace

common::Result<std::vector<Grib2Field>, GribError> parse_grib2_fields(std::span<const uint8_t> bytes) {
  using grib2::parse_error;
  std::vector<Grib2Field> result;
  const uint64_t total = bytes.size();
  uint64_t p = 0;
  while (p < total) {
    if (total - p < 20) return common::err(parse_error(fmt::format("truncated GRIB2 envelope at byte {}", p)));
    const uint8_t* e = bytes.data() + p;
    if (std::memcmp(e, "GRIB", 4) != 0) {
      return common::err(parse_error(fmt::format("non-GRIB bytes at envelope boundary {}", p)));
    }
    const uint64_t length = common::load_be64(e + 8);
    if (length < 20) {
      return common::err(parse_error(fmt::format("GRIB2 envelope length {} is below the 20-byte minimum", length)));
    }
    const auto end_opt = common::checked_add(p, length);
    if (!end_opt) return common::err(parse_error("GRIB2 envelope length overflows file offset"));
    const uint64_t end = *end_opt;
    if (end > total) {
      return common::err(parse_error(fmt::format("GRIB2 envelope ending at {} exceeds file length {}", end, total)));
    }
    if (std::memcmp(bytes.data() + end - 4, "7777", 4) != 0) {
      return common::err(parse_error(fmt::format("GRIB2 envelope at {} lacks 7777 at its declared end", p)));
    }
    if (e[7] != 2) return common::err(parse_error(fmt::format("Unsupported GRIB edition: {}", e[7])));
    const uint8_t discipline = e[6];

    MessageState st;
    uint64_t o = p + 16;
    while (o < end) {
      if (o + 4 <= end && std::memcmp(bytes.data() + o, "7777", 4) == 0) break;
      if (o + 5 > end) return common::err(parse_error("Truncated section header"));
      const uint64_t len = common::load_be32(bytes.data() + o);
      const unsigned number = bytes[o + 4];
      if (len < 5 || len > end - o) {
        return common::err(parse_error(fmt::format("Invalid section {} length: {} at offset {}", number, len, o)));
      }
      if (number < 1 || number > 7) {
        return common::err(parse_error(fmt::format("unsupported or misplaced Section {}", number)));
      }
      RETURN_IF_ERROR(take_section(st, number, bytes.subspan(o, len)));
      o += len;
    }
    if (o != end - 4 || std::memcmp(bytes.data() + o, "7777", 4) != 0) {
      return common::err(parse_error("Section 8 marker is not at the parsed envelope boundary"));
    }
    if (!st.identification || st.order != Order::kIdle || st.fields.empty()) {
      return common::err(parse_error("GRIB2 envelope is missing required Sections 1/3/4/5/6/7"));
    }
    for (Grib2Field& f : st.fields) {
      f.discipline = discipline;
      result.push_back(std::move(f));
    }
    p = end;
  }
  return result;
}

}  // namespace grib
