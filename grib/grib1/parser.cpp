#include "grib/grib1/parser.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/checked.h"
#include "grib/float_format.h"

namespace grib {

using ByteSpan = std::span<const uint8_t>;
namespace {

using common::err;

constexpr uint64_t kIndicatorLength = 8;
constexpr uint64_t kMinPdsLength = 28;
constexpr uint64_t kSectionHeader = 6;  // GDS and BMS headers
constexpr uint64_t kBdsHeader = 11;
constexpr uint64_t kEndMarkerLength = 4;
constexpr uint16_t kMissingIncrement = 0xFFFF;
const char kNoMessages[] = "No valid GRIB1 messages found in input";

GribError parse_error(std::string text) { return GribError::parse(std::move(text)); }

uint32_t u24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int16_t sign_magnitude16(const uint8_t* p) {
  const int magnitude = ((p[0] & 0x7F) << 8) | p[1];
  return static_cast<int16_t>((p[0] & 0x80) ? -magnitude : magnitude);
}

int32_t sign_magnitude24(uint32_t v) {
  const int32_t magnitude = static_cast<int32_t>(v & 0x7FFFFF);
  return (v & 0x800000) ? -magnitude : magnitude;
}

// Octet numbers below are 1-based, as the GRIB1 tables count them.
const uint8_t* octet(ByteSpan s, size_t number) { return s.data() + (number - 1); }

double millidegrees(ByteSpan s, size_t number) {
  return static_cast<double>(sign_magnitude24(u24(octet(s, number)))) / 1000.0;
}

double increment(ByteSpan s, size_t number) {
  const uint16_t v = u16(octet(s, number));
  if (v == kMissingIncrement) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(v) / 1000.0;
}

double metres(ByteSpan s, size_t number) { return static_cast<double>(sign_magnitude24(u24(octet(s, number)))); }

bool has_marker(ByteSpan data, uint64_t pos, const char (&marker)[5]) {
  return pos + 4 <= data.size() && std::memcmp(data.data() + pos, marker, 4) == 0;
}

common::Result<Grib1ProductDefinition, GribError> parse_pds(ByteSpan data, uint64_t p, uint64_t message_end) {
  const uint64_t total = message_end - p;
  if (total < kIndicatorLength + 3) return err(parse_error("Data too short for GRIB1 Product Definition Section header"));
  const uint64_t length = u24(data.data() + p + kIndicatorLength);
  if (length < kMinPdsLength)
    return err(parse_error(fmt::format("GRIB1 Product Definition Section is {} bytes; need at least 28", length)));
  if (p + kIndicatorLength + length > message_end)
    return err(parse_error(fmt::format("PDS section length {} exceeds the current GRIB1 message", length)));
  Grib1ProductDefinition pds;
  pds.raw.assign(data.begin() + static_cast<ptrdiff_t>(p + kIndicatorLength),
                 data.begin() + static_cast<ptrdiff_t>(p + kIndicatorLength + length));
  ByteSpan s(pds.raw);
  pds.length = static_cast<uint32_t>(length);
  pds.table_version = *octet(s, 4);
  pds.centre = *octet(s, 5);
  pds.process = *octet(s, 6);
  pds.grid_id = *octet(s, 7);
  pds.has_gds = (*octet(s, 8) & 0x80) != 0;
  pds.has_bms = (*octet(s, 8) & 0x40) != 0;
  pds.parameter = *octet(s, 9);
  pds.level_type = *octet(s, 10);
  pds.level = u16(octet(s, 11));
  pds.level_octets = {*octet(s, 11), *octet(s, 12)};
  pds.year_of_century = *octet(s, 13);
  pds.month = *octet(s, 14);
  pds.day = *octet(s, 15);
  pds.hour = *octet(s, 16);
  pds.minute = *octet(s, 17);
  pds.time_unit = *octet(s, 18);
  pds.p1 = *octet(s, 19);
  pds.p2 = *octet(s, 20);
  pds.time_range_indicator = *octet(s, 21);
  pds.number_in_average = u16(octet(s, 22));
  pds.number_missing = *octet(s, 24);
  pds.century = *octet(s, 25);
  pds.subcentre = *octet(s, 26);
  pds.decimal_scale = sign_magnitude16(octet(s, 27));
  return pds;
}

common::Result<Grib1Message, GribError> parse_message(ByteSpan data, uint64_t p) {
  const uint64_t size = data.size();
  if (p + kIndicatorLength > size) return err(parse_error("Data too short for GRIB1 indicator section"));
  const uint64_t total = u24(data.data() + p + 4);
  const uint8_t edition = data[p + 7];
  if (edition != 1) return err(parse_error(fmt::format("Expected GRIB edition 1, found edition {}", edition)));
  if (p + total > size)
    return err(parse_error(fmt::format("GRIB1 message claims {} bytes but only {} available", total, size - p)));
  const uint64_t end = p + total;

  Grib1Message msg;
  ASSIGN_OR_RETURN(msg.pds, parse_pds(data, p, end));
  uint64_t s = p + kIndicatorLength + msg.pds.length;
  if (msg.pds.has_gds) {
    ASSIGN_OR_RETURN(auto gds, Grib1GridDescription::parse(data, end, s));
    s += gds.length;
    msg.gds = std::move(gds);
  }
  if (msg.pds.has_bms) {
    ASSIGN_OR_RETURN(auto bms, Grib1BitMap::parse(data, end, s));
    s += bms.length;
    msg.bms = std::move(bms);
  }
  ASSIGN_OR_RETURN(msg.bds, Grib1BinaryData::parse(data, end, s));
  const uint64_t e = s + msg.bds.length;
  // The BDS parser keeps e within the message, so end >= e >= 4 whenever this comparison matters.
  if (e + kEndMarkerLength != end)
    return err(parse_error(fmt::format(
        "GRIB1 section lengths end at byte {}, but the message end marker must start at byte {}", e,
        end >= kEndMarkerLength ? end - kEndMarkerLength : 0)));
  if (!has_marker(data, e, "7777"))
    return err(parse_error(fmt::format("Missing GRIB1 end marker '7777' at offset {}", e)));
  msg.offset = p;
  msg.length = total;
  msg.edition = 1;
  return msg;
}

std::string f(double v) { return format_debug_float(v); }

}  // namespace

double ibm_float(const uint8_t* o) {
  if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return 0.0;
  const bool negative = (o[0] & 0x80) != 0;
  const int exponent = o[0] & 0x7F;
  const uint32_t mantissa = (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
  // M / 2^24 x 16^(e - 64) is M x 2^(4e - 280); ldexp applies the power of two exactly.
  const double magnitude = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 280);
  return negative ? -magnitude : magnitude;
}

common::Result<uint32_t, GribError> read_u24(ByteSpan data, uint64_t offset) {
  const auto end = common::checked_add(offset, 3);
  if (!end || *end > data.size())
    return err(parse_error(fmt::format("read_u24: offset {} + 3 > data length {}", offset, data.size())));
  return u24(data.data() + offset);
}

uint64_t Grib1Grid::point_count() const {
  return std::visit(
      [](const auto& g) -> uint64_t {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, LatLon> || std::is_same_v<T, Gaussian>) {
          return uint64_t{g.ni} * uint64_t{g.nj};
        } else if constexpr (std::is_same_v<T, Unknown>) {
          return 0;
        } else {
          return uint64_t{g.nx} * uint64_t{g.ny};
        }
      },
      value);
}

std::string Grib1Grid::debug() const {
  return std::visit(
      [](const auto& g) -> std::string {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, LatLon>) {
          return fmt::format(
              "LatLon {{ ni: {}, nj: {}, la1: {}, lo1: {}, la2: {}, lo2: {}, di: {}, dj: {}, scanning_mode: {} }}",
              g.ni, g.nj, f(g.la1), f(g.lo1), f(g.la2), f(g.lo2), f(g.di), f(g.dj), g.scanning_mode);
        } else if constexpr (std::is_same_v<T, Gaussian>) {
          return fmt::format(
              "Gaussian {{ ni: {}, nj: {}, la1: {}, lo1: {}, la2: {}, lo2: {}, di: {}, n: {}, scanning_mode: {} }}",
              g.ni, g.nj, f(g.la1), f(g.lo1), f(g.la2), f(g.lo2), f(g.di), g.n, g.scanning_mode);
        } else if constexpr (std::is_same_v<T, LambertConformal>) {
          return fmt::format(
              "LambertConformal {{ nx: {}, ny: {}, la1: {}, lo1: {}, resolution_flags: {}, lov: {}, dx: {}, "
              "dy: {}, projection_center: {}, scanning_mode: {}, latin1: {}, latin2: {}, lat_sp: {}, "
              "lon_sp: {} }}",
              g.nx, g.ny, f(g.la1), f(g.lo1), g.resolution_flags, f(g.lov), f(g.dx), f(g.dy),
              g.projection_center, g.scanning_mode, f(g.latin1), f(g.latin2), f(g.lat_sp), f(g.lon_sp));
        } else if constexpr (std::is_same_v<T, PolarStereographic>) {
          return fmt::format(
              "PolarStereographic {{ nx: {}, ny: {}, la1: {}, lo1: {}, resolution_flags: {}, lov: {}, dx: {}, "
              "dy: {}, projection_center: {}, scanning_mode: {} }}",
              g.nx, g.ny, f(g.la1), f(g.lo1), g.resolution_flags, f(g.lov), f(g.dx), f(g.dy),
              g.projection_center, g.scanning_mode);
        } else {
          return fmt::format("Unknown({})", g.data_representation_type);
        }
      },
      value);
}

common::Result<Grib1Grid, GribError> parse_latlon_gds(ByteSpan s, uint32_t length) {
  if (length < 32 || s.size() < 32)
    return err(parse_error("Data too short for lat/lon GDS template (need at least 32 section bytes)"));
  Grib1Grid::LatLon g;
  g.ni = u16(octet(s, 7));
  g.nj = u16(octet(s, 9));
  g.la1 = millidegrees(s, 11);
  g.lo1 = millidegrees(s, 14);
  g.la2 = millidegrees(s, 18);
  g.lo2 = millidegrees(s, 21);
  g.di = increment(s, 24);
  g.dj = increment(s, 26);
  g.scanning_mode = *octet(s, 28);
  return Grib1Grid{g};
}

common::Result<Grib1Grid, GribError> parse_gaussian_gds(ByteSpan s, uint32_t length) {
  if (length < 32 || s.size() < 32)
    return err(parse_error("Data too short for Gaussian GDS template (need at least 32 section bytes)"));
  Grib1Grid::Gaussian g;
  g.n = u16(octet(s, 26));
  if (g.n == 0) return err(parse_error("Gaussian GDS has N=0; at least one parallel per hemisphere is required"));
  g.ni = u16(octet(s, 7));
  g.nj = u16(octet(s, 9));
  g.la1 = millidegrees(s, 11);
  g.lo1 = millidegrees(s, 14);
  g.la2 = millidegrees(s, 18);
  g.lo2 = millidegrees(s, 21);
  g.di = increment(s, 24);
  g.scanning_mode = *octet(s, 28);
  return Grib1Grid{g};
}

namespace {
// The fields that Lambert conformal and polar stereographic GDSs share, octets 7-28.
template <typename G>
void projected_common(ByteSpan s, G& g) {
  g.nx = u16(octet(s, 7));
  g.ny = u16(octet(s, 9));
  g.la1 = millidegrees(s, 11);
  g.lo1 = millidegrees(s, 14);
  g.resolution_flags = *octet(s, 17);
  g.lov = millidegrees(s, 18);
  g.dx = metres(s, 21);
  g.dy = metres(s, 24);
  g.projection_center = *octet(s, 27);
  g.scanning_mode = *octet(s, 28);
}
}  // namespace

common::Result<Grib1Grid, GribError> parse_lambert_gds(ByteSpan s, uint32_t length) {
  if (length < 40 || s.size() < 40)
    return err(parse_error("Data too short for Lambert conformal GDS (need 40 bytes)"));
  Grib1Grid::LambertConformal g;
  projected_common(s, g);
  g.latin1 = millidegrees(s, 29);
  g.latin2 = millidegrees(s, 32);
  g.lat_sp = millidegrees(s, 35);
  ASSIGN_OR_RETURN(const uint32_t lon_sp, read_u24(s, 37));
  g.lon_sp = static_cast<double>(sign_magnitude24(lon_sp)) / 1000.0;
  return Grib1Grid{g};
}

common::Result<Grib1Grid, GribError> parse_polar_stereographic_gds(ByteSpan s, uint32_t length) {
  if (length < 28 || s.size() < 28)
    return err(parse_error("Data too short for polar stereographic GDS (need 28 bytes)"));
  Grib1Grid::PolarStereographic g;
  projected_common(s, g);
  return Grib1Grid{g};
}

common::Result<Grib1GridDescription, GribError> Grib1GridDescription::parse(ByteSpan data, uint64_t message_end,
                                                                            uint64_t start) {
  const auto header_end = common::checked_add(start, kSectionHeader);
  if (!header_end || *header_end > message_end || *header_end > data.size())
    return err(parse_error("Data too short for GRIB1 Grid Description Section header"));
  const uint64_t length = u24(data.data() + start);
  if (length < kSectionHeader) return err(parse_error(fmt::format("GDS section is {} bytes; need at least 6", length)));
  if (start + length > message_end)
    return err(parse_error(fmt::format("GDS section length {} exceeds the current GRIB1 message", length)));
  Grib1GridDescription gds;
  gds.raw.assign(data.begin() + static_cast<ptrdiff_t>(start),
                 data.begin() + static_cast<ptrdiff_t>(start + length));
  gds.length = static_cast<uint32_t>(length);
  gds.nv = gds.raw[3];
  gds.pv_pl = gds.raw[4];
  gds.data_representation_type = gds.raw[5];
  const ByteSpan s(gds.raw);
  switch (gds.data_representation_type) {
    case 0: {
      ASSIGN_OR_RETURN(gds.grid, parse_latlon_gds(s, gds.length));
      break;
    }
    case 3: {
      ASSIGN_OR_RETURN(gds.grid, parse_lambert_gds(s, gds.length));
      break;
    }
    case 4: {
      ASSIGN_OR_RETURN(gds.grid, parse_gaussian_gds(s, gds.length));
      break;
    }
    case 5: {
      ASSIGN_OR_RETURN(gds.grid, parse_polar_stereographic_gds(s, gds.length));
      break;
    }
    default:
      gds.grid = Grib1Grid{Grib1Grid::Unknown{gds.data_representation_type}};
  }
  return gds;
}

common::Result<Grib1BitMap, GribError> Grib1BitMap::parse(ByteSpan data, uint64_t message_end, uint64_t start) {
  const auto header_end = common::checked_add(start, kSectionHeader);
  if (!header_end || *header_end > message_end || *header_end > data.size())
    return err(parse_error("Data too short for GRIB1 Bit Map Section header"));
  ASSIGN_OR_RETURN(const uint64_t length, read_u24(data, start));
  if (length < kSectionHeader) return err(parse_error(fmt::format("BMS section is {} bytes; need at least 6", length)));
  if (start + length > message_end)
    return err(parse_error(fmt::format("BMS section length {} exceeds the current GRIB1 message", length)));
  Grib1BitMap bms;
  bms.length = static_cast<uint32_t>(length);
  bms.unused_bits = data[start + 3];
  bms.table_reference = u16(data.data() + start + 4);
  if (length > kSectionHeader && bms.table_reference == 0) {
    bms.bits.assign(data.begin() + static_cast<ptrdiff_t>(start + kSectionHeader),
                    data.begin() + static_cast<ptrdiff_t>(start + length));
  }
  return bms;
}

common::Result<Grib1BinaryData, GribError> Grib1BinaryData::parse(ByteSpan data, uint64_t message_end,
                                                                   uint64_t start) {
  const auto header_end = common::checked_add(start, kBdsHeader);
  if (!header_end || *header_end > message_end || *header_end > data.size())
    return err(parse_error("Data too short for GRIB1 Binary Data Section header"));
  ASSIGN_OR_RETURN(const uint64_t length, read_u24(data, start));
  if (length < kBdsHeader) return err(parse_error(fmt::format("BDS section is {} bytes; need at least 11", length)));
  if (start + length > message_end)
    return err(parse_error(fmt::format("BDS section length {} exceeds the current GRIB1 message", length)));
  Grib1BinaryData bds;
  const uint8_t* h = data.data() + start;
  bds.length = static_cast<uint32_t>(length);
  bds.flags = h[3];
  bds.binary_scale = sign_magnitude16(h + 4);
  bds.reference_value = ibm_float(h + 6);
  bds.bits_per_value = h[10];
  bds.raw.assign(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(start + length));
  return bds;
}

common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(ByteSpan data,
                                                                          const Grib1WarningSink& warn) {
  const uint64_t size = data.size();
  if (size < kIndicatorLength) return err(parse_error(kNoMessages));
  std::vector<Grib1Message> messages;
  uint64_t p = 0;
  while (p + 4 <= size) {
    if (!has_marker(data, p, "GRIB")) {
      ++p;
      continue;
    }
    auto parsed = parse_message(data, p);
    if (parsed.ok()) {
      const uint64_t total = parsed->length;
      messages.push_back(std::move(parsed).value());
      // A "GRIB" closer than an indicator's length to the end is not looked at after a valid message.
      if (p + total + kIndicatorLength > size) break;
      p += total;
    } else {
      if (warn) warn(fmt::format("Warning: failed to parse GRIB1 message at offset {}: {}", p, parsed.error().message()));
      if (p + 4 + kIndicatorLength > size) break;
      p += 4;
    }
  }
  if (messages.empty()) return err(parse_error(kNoMessages));
  return messages;
}

common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(ByteSpan data,
                                                                          std::vector<std::string>* warnings) {
  return parse_grib1_messages(data, [warnings](std::string_view line) {
    if (warnings) warnings->emplace_back(line);
  });
}

}  // namespace grib
