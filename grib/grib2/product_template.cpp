// Section 4, the product definition: the common members of template 4.0, the ensemble, probability,
// percentile and statistical templates, the chemical and aerosol templates, and the coordinate tail.
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "grib/grib2/octets.h"
#include "grib/grib2/parser.h"

namespace grib::detail {
namespace {

// Missing is reported as no value if either the scale or the number is all ones. The scale is a
// sign bit and a magnitude, not two's complement: scale 2 with 150 gives about 1.5, while 0x82
// with 150 gives 15000.
std::optional<double> read_scaled_value(Bytes s, size_t scale_octet, size_t value_octet) {
  const uint8_t scale = o8(s, scale_octet);
  const uint32_t value = o32(s, value_octet);
  if (scale == 255 || value == 0xFFFFFFFFu) return std::nullopt;
  const int exponent = (scale & 0x80) ? (scale & 0x7F) : -static_cast<int>(scale);
  const double factor = std::pow(10.0, exponent);
  return static_cast<double>(value) * factor;
}

// Reads seven octets: a two-octet year, then month, day, hour, minute and second. An impossible
// date or time gives no value and no error, so the caller decides whether that is fatal: template
// 42 refuses it, the other statistical templates leave the interval end unset.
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
  // Division by a power of ten that is exact rounds once; multiplying by its inverse would round
  // twice. For 3 with scale 1, 3 / 10 gives the double nearest 0.3, but 3 * 0.1 does not.
  return v / std::pow(10.0, scale);
}

// The first fixed surface's value. A scale factor marked missing (all ones) beside a value that is present
// means the value is unscaled, as producers write it and other readers read it (an isobaric level of
// 50000 Pa with no scale); only a value that is missing too keeps the plain reading, 4294967295 x 10^127.
double first_surface_value(Bytes s) {
  if (o8(s, 24) == 0xFF && o32(s, 25) != 0xFFFFFFFFu) return static_cast<double>(o32(s, 25));
  return surface_value(s, 24, 25);
}

// The statistical block of templates 4.8-4.12 and 4.42 at octet k: the end of the overall interval and
// the first time range.
void parse_statistical_interval(Bytes s, size_t k, Grib2ProductDefinition& p) {
  if (s.size() >= k + 6) p.interval_end = date_time_at(s, k);
  // One time range ends at octet k + 23, which is octet 58 for k = 35. A shorter section leaves
  // the process, unit and length as they were. Further ranges are not read.
  if (s.size() >= k + 23) {
    p.statistical_process = o8(s, k + 12);
    p.time_range_unit = o8(s, k + 14);
    p.time_range_length = o32(s, k + 15);
  }
}

// Expects the octet layout of template 4.0, either in the section itself or in the copy composed
// for the chemical templates. It fills what the length allows: nothing below 28 octets, and no
// second surface below 34.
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
  p.first_surface_value = first_surface_value(s);
  if (s.size() < 34) return;
  p.second_surface_type = o8(s, 29);
  // Type 255 means there is no second surface, so its value is left unset and the filler in its
  // octets is not decoded.
  if (p.second_surface_type != 255) p.second_surface_value = surface_value(s, 30, 31);
}

// These templates put extra octets ahead of the generating process, so their common members cannot
// be read at the 4.0 positions. They are also the ones held to an exact section length.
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
  // Only template 42 gets this far. Index 43 counts from 0 and is octet 44, just after the seven
  // octets of the interval end at 37. Two time ranges give 48 + 24 = 72 octets.
  ASSIGN_OR_RETURN(const uint8_t n, read_u8(s, 43));
  if (n == 0) return common::err(parse_error("Section 4 template 42 has zero time ranges"));
  return uint64_t{48} + 12u * uint64_t{n};
}

// Gives the octet, counted from 1, where the end of the overall interval starts. It differs
// because the ensemble, probability or percentile octets come before it.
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

// Reads the coordinate values that close the section. The fixed length of the template is needed
// to prove that the section has room for them; without it, template octets could be taken for
// coordinates. With none declared, the product is returned unchanged, even for a template that is
// not listed.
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
      // The interval end fills octets k to k + 6, so the 0-based index k + 6 is the octet after
      // it, the number of time ranges. Template 8 with one range has 35 + 11 + 12 = 58 fixed
      // octets; two coordinates raise the need to 66.
      ASSIGN_OR_RETURN(const uint8_t n, read_u8(s, *k + 6));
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
  // Counted back from the end of the section, so surplus octets between the template and the
  // coordinates are skipped. The + 1 turns the 0-based offset into the 1-based octet that f32
  // takes.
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
    // An exact match proves that every octet read in this branch exists, which is why the reads
    // below carry no length tests of their own.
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
      // Template 44 has a forecast time of two octets where 4.0 has four, so it is widened with
      // leading zeros: 00 06 becomes 00 00 00 06. Copying four octets would take in the start of
      // the first surface.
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
        // The length check has already ensured that the interval's octets are present, so an empty
        // result here means an impossible date or time.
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
  // This helper and the two after it read fixed octets without a length test; each call below is
  // guarded by the last octet it needs.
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
  // A section too short for its template's extra members is not refused here: they stay unset and
  // the common members are kept. Templates not listed get the common members only.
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

}  // namespace grib::detail
