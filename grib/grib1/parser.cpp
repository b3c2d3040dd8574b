/*
 * Reads GRIB1 messages from a byte source and hands them out as views into its bytes or as owning
 * copies. Grib1Scanner::next drives the work: it finds a "GRIB" marker, tests the indicator and
 * has parse_sections walk the message, where the length of each section locates the next. Section
 * parsers take the message end and a start position, and return an error when a section would pass
 * that end. Bit map and binary data are decoded once, as views, and the owning forms are derived
 * from those. The packed data values themselves are not unpacked here.
 */
#include "grib/grib1/parser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string.h>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"
#include "grib/float_format.h"

namespace grib {

using namespace detail;

using ByteSpan = std::span<const uint8_t>;
namespace {

using common::err;

// The indicator holds the "GRIB" marker, three octets of total message length and one octet of
// edition.
constexpr uint64_t kIndicatorLength = 8;
constexpr uint64_t kMinPdsLength = 28;
// The header lengths double as the smallest value accepted from a section's own length field.
constexpr uint64_t kSectionHeader = 6;  // GDS and BMS headers
constexpr uint64_t kBdsHeader = 11;
constexpr uint64_t kEndMarkerLength = 4;
// All sixteen bits set means that no increment is given; increment() turns it into NaN, which the
// grid placement recognises with isfinite.
constexpr uint16_t kMissingIncrement = 0xFFFF;
const char kNoMessages[] = "No valid GRIB1 messages found in input";

GribError parse_error(std::string text) { return GribError::parse(std::move(text)); }

// Reads big-endian without a bounds check, so callers must already know that three octets are
// there; read_u24 is the checked form.
uint32_t u24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// GRIB1 stores a sign bit followed by a magnitude, not two's complement: 0x8002 is -2, where a
// plain cast would give -32766.
int16_t sign_magnitude16(const uint8_t* p) {
  const int magnitude = ((p[0] & 0x7F) << 8) | p[1];
  return static_cast<int16_t>((p[0] & 0x80) ? -magnitude : magnitude);
}

// The sign is bit 23 and the rest is the magnitude, so 0x80AFC8 is -45000.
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

// Same signed three-octet layout as the angles, but in whole units, so nothing is divided.
double metres(ByteSpan s, size_t number) { return static_cast<double>(sign_magnitude24(u24(octet(s, number)))); }

// The array type admits just a four-letter literal plus its terminator. The size is tested first,
// so a position near the end of the data yields false and nothing is read beyond it.
bool has_marker(ByteSpan data, uint64_t pos, const char (&marker)[5]) {
  return pos + 4 <= data.size() && std::memcmp(data.data() + pos, marker, 4) == 0;
}

// The message starts at p, and the section follows the indicator. message_end must be neither
// below p, or the subtraction wraps, nor beyond the data.
common::Result<Grib1ProductDefinition, GribError> parse_pds(ByteSpan data, uint64_t p, uint64_t message_end) {
  const uint64_t total = message_end - p;
  if (total < kIndicatorLength + 3) return err(parse_error("Data too short for GRIB1 Product Definition Section header"));
  const uint64_t length = u24(data.data() + p + kIndicatorLength);
  // Octet 28, the second half of the decimal scale, is the last one read below, so this minimum
  // covers all the fixed fields.
  if (length < kMinPdsLength)
    return err(parse_error(fmt::format("GRIB1 Product Definition Section is {} bytes; need at least 28", length)));
  if (p + kIndicatorLength + length > message_end)
    return err(parse_error(fmt::format("PDS section length {} exceeds the current GRIB1 message", length)));
  Grib1ProductDefinition pds;
  // The section is copied at its full declared length, so octets after the 28th stay available in
  // raw and the fields do not depend on the input's lifetime.
  pds.raw.assign(data.begin() + static_cast<ptrdiff_t>(p + kIndicatorLength),
                 data.begin() + static_cast<ptrdiff_t>(p + kIndicatorLength + length));
  ByteSpan s(pds.raw);
  pds.length = static_cast<uint32_t>(length);
  pds.table_version = *octet(s, 4);
  pds.centre = *octet(s, 5);
  pds.process = *octet(s, 6);
  pds.grid_id = *octet(s, 7);
  // These two flags alone decide whether parse_sections looks for a grid description and a bit
  // map.
  pds.has_gds = (*octet(s, 8) & 0x80) != 0;
  pds.has_bms = (*octet(s, 8) & 0x40) != 0;
  pds.parameter = *octet(s, 9);
  pds.level_type = *octet(s, 10);
  // The same two octets are kept in both readings, since some level types hold one number and
  // others two: 03 E8 is level 1000 and also the pair 3, 232.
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

// The tests of the indicator at input offset p that need only its first eight octets (`head`, fewer when
// the input ends sooner) and the input's length `size`: returns the message's declared total.
common::Result<uint64_t, GribError> check_indicator(ByteSpan head, uint64_t p, uint64_t size) {
  // Both conditions are needed: the input may end too soon, and head may hold fewer octets than
  // the indicator.
  if (p + kIndicatorLength > size || head.size() < kIndicatorLength)
    return err(parse_error("Data too short for GRIB1 indicator section"));
  const uint64_t total = u24(head.data() + 4);
  const uint8_t edition = head[7];
  if (edition != 1) return err(parse_error(fmt::format("Expected GRIB edition 1, found edition {}", edition)));
  // A total that passes here lies within the input, so the caller can take that many bytes.
  // Whether it is long enough for its sections is left to parse_sections.
  if (p + total > size)
    return err(parse_error(fmt::format("GRIB1 message claims {} bytes but only {} available", total, size - p)));
  return total;
}

// The sections of a message whose indicator passed; `data` holds exactly the message, found at input
// offset `offset`.
common::Result<Grib1MessageView, GribError> parse_sections(ByteSpan data, uint64_t offset) {
  const uint64_t end = data.size();
  Grib1MessageView msg;
  ASSIGN_OR_RETURN(msg.pds, parse_pds(data, 0, end));
  // s is the start of the next section. With a 28-octet PDS the next one starts at 36; a 32-octet
  // GDS moves it to 68, and a BDS of 100 octets ends at 168, so the message must be 172 octets
  // long.
  uint64_t s = kIndicatorLength + msg.pds.length;
  if (msg.pds.has_gds) {
    ASSIGN_OR_RETURN(auto gds, Grib1GridDescription::parse(data, end, s));
    s += gds.length;
    msg.gds = std::move(gds);
  }
  if (msg.pds.has_bms) {
    ASSIGN_OR_RETURN(auto bms, Grib1BitMapView::parse(data, end, s));
    s += bms.length;
    msg.bms = bms;
  }
  ASSIGN_OR_RETURN(msg.bds, Grib1BinaryDataView::parse(data, end, s));
  // The sections must fill the message exactly up to the end marker; a gap or an overlap means
  // that one of the lengths is wrong.
  const uint64_t e = s + msg.bds.length;
  // The BDS parser keeps e within the message, so end >= e >= 4 whenever this comparison matters.
  if (e + kEndMarkerLength != end)
    return err(parse_error(fmt::format(
        "GRIB1 section lengths end at byte {}, but the message end marker must start at byte {}", offset + e,
        offset + end >= kEndMarkerLength ? offset + end - kEndMarkerLength : 0)));
  // Positions are relative to the message, so the offset is added to report them within the whole
  // input.
  if (!has_marker(data, e, "7777"))
    return err(parse_error(fmt::format("Missing GRIB1 end marker '7777' at offset {}", offset + e)));
  msg.offset = offset;
  msg.length = end;
  msg.edition = 1;
  return msg;
}

std::string f(double v) { return format_debug_float(v); }

}  // namespace

// Decodes a four-octet IBM hexadecimal float, whose exponent counts powers of 16 with a bias of
// 64. For 42 64 00 00 the exponent is 66 and M is 6553600; 4 x 66 - 280 = -16, and 6553600 / 65536
// = 100. The caller must supply four readable octets.
double detail::ibm_float(const uint8_t* o) {
  if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return 0.0;
  const bool negative = (o[0] & 0x80) != 0;
  const int exponent = o[0] & 0x7F;
  const uint32_t mantissa = (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
  // M / 2^24 x 16^(e - 64) is M x 2^(4e - 280); ldexp applies the power of two exactly.
  const double magnitude = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 280);
  return negative ? -magnitude : magnitude;
}

// The end is computed with an overflow check, so a huge offset cannot wrap round and pass the
// comparison.
common::Result<uint32_t, GribError> detail::read_u24(ByteSpan data, uint64_t offset) {
  const auto end = common::checked_add(offset, 3);
  if (!end || *end > data.size())
    return err(parse_error(fmt::format("read_u24: offset {} + 3 > data length {}", offset, data.size())));
  return u24(data.data() + offset);
}

// The factors are widened before multiplying, so the product is not formed in a narrower type. An
// unknown grid counts as 0 points, and the limit that the placement applies is not applied here.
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

// The doubled braces in the format strings print as single ones.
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

common::Result<Grib1Grid, GribError> detail::parse_latlon_gds(ByteSpan s, uint32_t length) {
  // The declared length and the bytes present are tested separately, because this function can be
  // called on its own with values that differ.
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

common::Result<Grib1Grid, GribError> detail::parse_gaussian_gds(ByteSpan s, uint32_t length) {
  if (length < 32 || s.size() < 32)
    return err(parse_error("Data too short for Gaussian GDS template (need at least 32 section bytes)"));
  Grib1Grid::Gaussian g;
  // N occupies octets 26 and 27, where a latitude/longitude grid keeps Dj, so this grid has no j
  // increment. It is read first because N=0 fails the section before anything else is decoded.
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
  // Reads up to octet 28 without checking, so both callers test for at least that many octets
  // first.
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

common::Result<Grib1Grid, GribError> detail::parse_lambert_gds(ByteSpan s, uint32_t length) {
  if (length < 40 || s.size() < 40)
    return err(parse_error("Data too short for Lambert conformal GDS (need 40 bytes)"));
  Grib1Grid::LambertConformal g;
  projected_common(s, g);
  g.latin1 = millidegrees(s, 29);
  g.latin2 = millidegrees(s, 32);
  g.lat_sp = millidegrees(s, 35);
  // read_u24 takes an offset counted from 0, so 37 means octets 38 to 40, the last three of the
  // required 40.
  ASSIGN_OR_RETURN(const uint32_t lon_sp, read_u24(s, 37));
  g.lon_sp = static_cast<double>(sign_magnitude24(lon_sp)) / 1000.0;
  return Grib1Grid{g};
}

common::Result<Grib1Grid, GribError> detail::parse_polar_stereographic_gds(ByteSpan s, uint32_t length) {
  if (length < 28 || s.size() < 28)
    return err(parse_error("Data too short for polar stereographic GDS (need 28 bytes)"));
  Grib1Grid::PolarStereographic g;
  projected_common(s, g);
  return Grib1Grid{g};
}

// Start and end are positions in data, not lengths. On success the description holds its own copy
// of the section, so it stays valid after the input is gone.
common::Result<Grib1GridDescription, GribError> Grib1GridDescription::parse(ByteSpan data, uint64_t message_end,
                                                                            uint64_t start) {
  const auto header_end = common::checked_add(start, kSectionHeader);
  // The header must lie within the message as well as within the data, because a caller may pass a
  // buffer that goes on after the message or stops short of it.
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
  // raw is indexed from 0, after the three length octets, while the template parsers below count
  // octets from 1.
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
    // An unfamiliar type is not a failure: the message still parses and keeps the section's bytes
    // in raw. Only a later request for its coordinates is refused.
    default:
      gds.grid = Grib1Grid{Grib1Grid::Unknown{gds.data_representation_type}};
  }
  return gds;
}

// bits refers to the bytes of data and copies nothing, so the result must not outlive them.
template <>
common::Result<Grib1BitMapView, GribError> Grib1BitMapView::parse(ByteSpan data, uint64_t message_end, uint64_t start) {
  const auto header_end = common::checked_add(start, kSectionHeader);
  if (!header_end || *header_end > message_end || *header_end > data.size())
    return err(parse_error("Data too short for GRIB1 Bit Map Section header"));
  ASSIGN_OR_RETURN(const uint64_t length, read_u24(data, start));
  if (length < kSectionHeader) return err(parse_error(fmt::format("BMS section is {} bytes; need at least 6", length)));
  if (start + length > message_end)
    return err(parse_error(fmt::format("BMS section length {} exceeds the current GRIB1 message", length)));
  Grib1BitMapView bms;
  bms.length = static_cast<uint32_t>(length);
  bms.unused_bits = data[start + 3];
  bms.table_reference = u16(data.data() + start + 4);
  // A nonzero table reference names a predefined bit map instead of carrying one, so bits stays
  // empty then and callers have to look at table_reference. Bits also stays empty when the section
  // is only its header.
  if (length > kSectionHeader && bms.table_reference == 0) {
    bms.bits = data.subspan(start + kSectionHeader, length - kSectionHeader);
  }
  return bms;
}

// Decodes the header fields and leaves the packed values alone; like the bit map view, the result
// refers to the bytes of data.
template <>
common::Result<Grib1BinaryDataView, GribError> Grib1BinaryDataView::parse(ByteSpan data, uint64_t message_end,
                                                                           uint64_t start) {
  const auto header_end = common::checked_add(start, kBdsHeader);
  if (!header_end || *header_end > message_end || *header_end > data.size())
    return err(parse_error("Data too short for GRIB1 Binary Data Section header"));
  ASSIGN_OR_RETURN(const uint64_t length, read_u24(data, start));
  if (length < kBdsHeader) return err(parse_error(fmt::format("BDS section is {} bytes; need at least 11", length)));
  if (start + length > message_end)
    return err(parse_error(fmt::format("BDS section length {} exceeds the current GRIB1 message", length)));
  Grib1BinaryDataView bds;
  const uint8_t* h = data.data() + start;
  bds.length = static_cast<uint32_t>(length);
  bds.flags = h[3];
  bds.binary_scale = sign_magnitude16(h + 4);
  bds.reference_value = ibm_float(h + 6);
  bds.bits_per_value = h[10];
  // raw covers the whole section including its 11-octet header, so the packed values begin at
  // raw[11].
  bds.raw = data.subspan(start, length);
  return bds;
}

namespace {

// `bytes` in the form `To`: a view of them, or a copy.
template <typename To, typename From>
To bytes_as(const From& bytes) {
  // The view form merely points at the source, which must outlive it; the owning form copies the
  // bytes and has no such tie.
  if constexpr (std::is_same_v<To, Grib1Viewed>) {
    return To(bytes.data(), bytes.size());
  } else {
    return To(bytes.begin(), bytes.end());
  }
}

// A record with its bytes in the other form; every member is taken over.
template <typename To, typename From>
Grib1BitMapOf<To> rebind(const Grib1BitMapOf<From>& b) {
  // The values are matched by position, so this list has to follow the order in which the record
  // declares its members.
  return {bytes_as<To>(b.bits), b.length, b.unused_bits, b.table_reference};
}
template <typename To, typename From>
Grib1BinaryDataOf<To> rebind(const Grib1BinaryDataOf<From>& b) {
  return {bytes_as<To>(b.raw), b.length, b.flags, b.binary_scale, b.reference_value, b.bits_per_value};
}
// out must be freshly made: a message without a bit map leaves out.bms untouched, and an earlier
// one would remain.
template <typename To, typename From>
void rebind_message(const Grib1MessageOf<From>& m, Grib1MessageOf<To>& out) {
  out.pds = m.pds;
  out.gds = m.gds;
  if (m.bms) out.bms = rebind<To>(*m.bms);
  out.bds = rebind<To>(m.bds);
  out.offset = m.offset;
  out.length = m.length;
  out.edition = m.edition;
}

}  // namespace

// Goes through the view parser, so both forms accept and reject exactly the same input.
template <>
common::Result<Grib1BitMap, GribError> Grib1BitMap::parse(ByteSpan data, uint64_t message_end, uint64_t start) {
  ASSIGN_OR_RETURN(const Grib1BitMapView v, Grib1BitMapView::parse(data, message_end, start));
  return rebind<Grib1Owned>(v);
}

template <>
common::Result<Grib1BinaryData, GribError> Grib1BinaryData::parse(ByteSpan data, uint64_t message_end,
                                                                   uint64_t start) {
  ASSIGN_OR_RETURN(const Grib1BinaryDataView v, Grib1BinaryDataView::parse(data, message_end, start));
  return rebind<Grib1Owned>(v);
}

// The bit map and data of the result point into this message, so it must stay alive and unchanged
// while the view is used. The product and grid descriptions are copied.
Grib1MessageView Grib1Message::view() const {
  Grib1MessageView v;
  rebind_message(*this, v);
  return v;
}

// The result owns its bytes and stays valid after the source of the view is released or reused.
Grib1Message Grib1Message::from_view(const Grib1MessageView& v) {
  Grib1Message m;
  rebind_message(v, m);
  return m;
}

// Parses one message held in memory. The offset only places it within a larger input for error
// texts and the offset field. The "GRIB" marker itself is not compared here, so the caller must
// have located it.
common::Result<Grib1MessageView, GribError> parse_grib1_message(ByteSpan message, uint64_t offset) {
  const uint64_t size = offset + message.size();
  // first() requires that many elements to exist, hence the minimum; check_indicator then reports
  // an input that is too short.
  ASSIGN_OR_RETURN(const uint64_t total, check_indicator(message.first(std::min<size_t>(message.size(), kIndicatorLength)),
                                                         offset, size));
  // Cuts the bytes to the declared total, so octets after the message are ignored and the end
  // marker is expected at the cut.
  return parse_sections(message.first(total), offset);
}

// Moves p_ forward to the next marker and returns true, or returns false when none is left.
// Finding a marker does not yet mean a valid message.
common::Result<bool, GribError> Grib1Scanner::find_marker() {
  const uint64_t size = source_.size();
  // Messages mostly follow one another, so the octets at p_ are looked at first; bytes between messages
  // are searched a block at a time, each block overlapping the last by three octets so that no marker is
  // cut in two.
  constexpr uint64_t kBlock = 64 * 1024;
  uint64_t len = 4;
  while (p_ + 4 <= size) {
    // The loop condition leaves at least four octets ahead, so the block is never shorter than the
    // marker.
    len = std::min(len, size - p_);
    ASSIGN_OR_RETURN(const ByteSpan block, source_.read(p_, len));
    const void* hit = ::memmem(block.data(), block.size(), "GRIB", 4);
    if (hit) {
      p_ += static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - block.data());
      return true;
    }
    if (p_ + len >= size) break;
    // When the four octets at 100 are no marker, the search goes on at 101, the first position
    // where one could still begin.
    p_ += len - 3;
    len = kBlock;
  }
  return false;
}

// Returns true with the next valid message, false at the end if an earlier call found one, and an
// error if the whole input held none. Damaged messages are reported through warn and skipped. A
// failed read is returned at once as an error.
common::Result<bool, GribError> Grib1Scanner::next(Grib1MessageView& message, const Grib1WarningSink& warn) {
  const uint64_t size = source_.size();
  if (!started_) {
    started_ = true;
    // Too short for even one indicator: the loop is skipped, and the call ends with the error for
    // an input without messages.
    if (size < kIndicatorLength) done_ = true;
  }
  while (!done_) {
    ASSIGN_OR_RETURN(const bool found, find_marker());
    if (!found) break;
    const uint64_t p = p_;
    // Only the indicator is read at first. The whole message is read once its declared total has
    // been found to fit the input.
    ASSIGN_OR_RETURN(const ByteSpan head, source_.read(p, std::min(kIndicatorLength, size - p)));
    auto total = check_indicator(head, p, size);
    std::optional<GribError> failure;
    if (total.ok()) {
      ASSIGN_OR_RETURN(const ByteSpan bytes, source_.read(p, *total));
      auto parsed = parse_sections(bytes, p);
      if (parsed.ok()) {
        // The output is assigned only on success, so a damaged message leaves the caller's value
        // as it was.
        message = std::move(parsed).value();
        ++found_;
        // A "GRIB" closer than an indicator's length to the end is not looked at after a valid message.
        if (p + message.length + kIndicatorLength > size) {
          done_ = true;
        } else {
          // Jumps over the whole message, so the letters "GRIB" occurring inside its data are not
          // taken for a new start.
          p_ = p + message.length;
        }
        return true;
      }
      failure = std::move(parsed).error();
    } else {
      failure = std::move(total).error();
    }
    if (warn) warn(fmt::format("Warning: failed to parse GRIB1 message at offset {}: {}", p, failure->message()));
    // With fewer than eight octets after this marker, no further indicator fits and the search
    // ends.
    if (p + 4 + kIndicatorLength > size) break;
    // Resumes right after the marker and not after the declared length, which may itself be wrong;
    // a valid message starting inside the claimed range is still found.
    p_ = p + 4;
  }
  done_ = true;
  // The scanner stays finished, so calling again repeats the same answer.
  if (found_ == 0) return err(parse_error(kNoMessages));
  return false;
}

// Collects owning copies of all valid messages. An error from the scanner discards those already
// collected, while damaged messages only cause warnings.
common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(ByteSpan data,
                                                                          const Grib1WarningSink& warn) {
  WholeBytes input(data);
  Grib1Scanner scanner(input);
  std::vector<Grib1Message> messages;
  Grib1MessageView view;
  for (;;) {
    ASSIGN_OR_RETURN(const bool more, scanner.next(view, warn));
    if (!more) break;
    // Copied before the next call, which overwrites view; the messages therefore do not depend on
    // data after the return.
    messages.push_back(Grib1Message::from_view(view));
  }
  return messages;
}

// Appends the warnings to the given list; a null pointer is allowed and drops them.
common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(ByteSpan data,
                                                                          std::vector<std::string>* warnings) {
  return parse_grib1_messages(data, [warnings](std::string_view line) {
    if (warnings) warnings->emplace_back(line);
  });
}

}  // namespace grib
