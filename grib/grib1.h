// The GRIB edition 1 decoder as callers see it: the scan of an input for messages, one message at a time or
// the whole input at once, the records of their sections, their unpacking and the placement of their grids.
// What the decoder does inside lives in grib/grib1/ and namespace grib::detail.
//
// A message is the indicator ("GRIB", total length, edition 1), the Product Definition Section (PDS),
// an optional Grid Description Section (GDS), an optional Bit Map Section (BMS), the Binary Data Section
// (BDS) and the end marker "7777". Every section length must add up to exactly the indicator's total.
// Numbers are big-endian; signed fields are sign-magnitude; angles are millidegrees.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "grib/byte_source.h"
#include "grib/grib_error.h"
#include "grib/value_sink.h"

namespace grib {

struct Grib1ProductDefinition {
  std::vector<uint8_t> raw;  // the whole section, a centre's local extension beyond octet 28 included
  uint32_t length = 0;
  uint8_t table_version = 0;
  uint8_t centre = 0;
  uint8_t process = 0;
  uint8_t grid_id = 0;
  bool has_gds = false;
  bool has_bms = false;
  uint8_t parameter = 0;
  uint8_t level_type = 0;
  uint16_t level = 0;                      // octets 11-12 as one number
  std::array<uint8_t, 2> level_octets{};  // the same octets apart, for layer level types
  uint8_t year_of_century = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t time_unit = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  uint8_t time_range_indicator = 0;
  uint16_t number_in_average = 0;
  uint8_t number_missing = 0;
  uint8_t century = 0;
  uint8_t subcentre = 0;
  int16_t decimal_scale = 0;
};

// The grid definition of a GDS. Angles are degrees, increments of lat/lon and Gaussian grids are degrees
// (NaN when the file marks them missing), dx and dy of the projections are metres.
struct Grib1LatLon {
  uint16_t ni = 0;
  uint16_t nj = 0;
  double la1 = 0, lo1 = 0, la2 = 0, lo2 = 0;
  double di = 0, dj = 0;
  uint8_t scanning_mode = 0;
};
struct Grib1Gaussian {
  uint16_t ni = 0;
  uint16_t nj = 0;
  double la1 = 0, lo1 = 0, la2 = 0, lo2 = 0;
  double di = 0;
  uint16_t n = 0;  // parallels between a pole and the equator
  uint8_t scanning_mode = 0;
};
struct Grib1LambertConformal {
  uint16_t nx = 0;
  uint16_t ny = 0;
  double la1 = 0, lo1 = 0;
  uint8_t resolution_flags = 0;
  double lov = 0;
  double dx = 0, dy = 0;
  uint8_t projection_center = 0;
  uint8_t scanning_mode = 0;
  double latin1 = 0, latin2 = 0;
  double lat_sp = 0, lon_sp = 0;
};
struct Grib1PolarStereographic {
  uint16_t nx = 0;
  uint16_t ny = 0;
  double la1 = 0, lo1 = 0;
  uint8_t resolution_flags = 0;
  double lov = 0;
  double dx = 0, dy = 0;
  uint8_t projection_center = 0;  // bit 0x80: south pole
  uint8_t scanning_mode = 0;
};
// Any other data representation type; nothing else of its GDS is decoded.
struct Grib1UnknownGrid {
  uint8_t data_representation_type = 0;
};
struct Grib1Grid {
  using LatLon = Grib1LatLon;
  using Gaussian = Grib1Gaussian;
  using LambertConformal = Grib1LambertConformal;
  using PolarStereographic = Grib1PolarStereographic;
  using Unknown = Grib1UnknownGrid;
  using Variant = std::variant<LatLon, Gaussian, LambertConformal, PolarStereographic, Unknown>;

  Variant value;

  // Number of grid points as a 64-bit product: ni x nj or nx x ny, 0 for Unknown.
  uint64_t point_count() const;
  // LatLon { ni: 360, nj: 181, la1: 90.0, ... } or Unknown(1).
  std::string debug() const;
};

struct Grib1GridDescription {
  std::vector<uint8_t> raw;
  uint32_t length = 0;
  uint8_t nv = 0;
  uint8_t pv_pl = 0;
  uint8_t data_representation_type = 0;
  Grib1Grid grid;

  // `data` is the whole input, `message_end` and `start` absolute positions in it.
  static common::Result<Grib1GridDescription, GribError> parse(std::span<const uint8_t> data, uint64_t message_end,
                                                               uint64_t start);
};

// The bytes of a section or message record: viewed where they were read (valid while those bytes are), or
// owned by the record. Each record is declared once over either form.
using Grib1Viewed = std::span<const uint8_t>;
using Grib1Owned = std::vector<uint8_t>;

template <typename Bytes>
struct Grib1BitMapOf {
  Bytes bits;  // most significant bit first; empty for a predefined bitmap
  uint32_t length = 0;
  uint8_t unused_bits = 0;
  uint16_t table_reference = 0;  // 0: the bitmap follows; otherwise a predefined bitmap (not supplied)

  static common::Result<Grib1BitMapOf, GribError> parse(std::span<const uint8_t> data, uint64_t message_end,
                                                        uint64_t start);
};
using Grib1BitMapView = Grib1BitMapOf<Grib1Viewed>;
using Grib1BitMap = Grib1BitMapOf<Grib1Owned>;

template <typename Bytes>
struct Grib1BinaryDataOf {
  Bytes raw;  // the whole section; packed values start at octet 12
  uint32_t length = 0;
  uint8_t flags = 0;  // flag bits in the top four bits, unused trailing bits in the low four
  int16_t binary_scale = 0;
  double reference_value = 0;
  uint8_t bits_per_value = 0;

  static common::Result<Grib1BinaryDataOf, GribError> parse(std::span<const uint8_t> data, uint64_t message_end,
                                                            uint64_t start);
};
using Grib1BinaryDataView = Grib1BinaryDataOf<Grib1Viewed>;
using Grib1BinaryData = Grib1BinaryDataOf<Grib1Owned>;

template <>
common::Result<Grib1BitMapView, GribError> Grib1BitMapView::parse(std::span<const uint8_t>, uint64_t, uint64_t);
template <>
common::Result<Grib1BitMap, GribError> Grib1BitMap::parse(std::span<const uint8_t>, uint64_t, uint64_t);
template <>
common::Result<Grib1BinaryDataView, GribError> Grib1BinaryDataView::parse(std::span<const uint8_t>, uint64_t, uint64_t);
template <>
common::Result<Grib1BinaryData, GribError> Grib1BinaryData::parse(std::span<const uint8_t>, uint64_t, uint64_t);

// One grid point placed on the globe, degrees.
struct Grib1Point {
  double lat = 0;
  double lon = 0;
};

// A message: the product and grid definitions, small and decoded whole, and its bitmap and packed values.
template <typename Bytes>
struct Grib1MessageOf {
  Grib1ProductDefinition pds;
  std::optional<Grib1GridDescription> gds;
  std::optional<Grib1BitMapOf<Bytes>> bms;
  Grib1BinaryDataOf<Bytes> bds;
  uint64_t offset = 0;  // position of "GRIB" in the input
  uint64_t length = 0;
  uint8_t edition = 1;
};

// A message whose bitmap and packed values are viewed in the bytes it was parsed from; valid while they are.
using Grib1MessageView = Grib1MessageOf<Grib1Viewed>;

// A message owning its bitmap and packed values.
struct Grib1Message : Grib1MessageOf<Grib1Owned> {
  // Simple-packing values, one per grid point in scan order, NaN where the bitmap marks a point absent
  // (grib1/unpack.cpp).
  common::Result<std::vector<double>, GribError> unpack() const;
  // The grid points in the order of the unpacked values (grib1/grid.cpp).
  common::Result<std::vector<Grib1Point>, GribError> coordinates() const;

  // A view of this message's own bytes, valid while the message is unchanged.
  Grib1MessageView view() const;
  // A message owning copies of what `v` views.
  static Grib1Message from_view(const Grib1MessageView& v);
};

// Receives each "Warning: failed to parse GRIB1 message at offset {}: {}" line, without the line feed.
// The decoder itself never writes anywhere; the program prints the lines to standard error.
using Grib1WarningSink = std::function<void(std::string_view line)>;

// One whole message, the `message.size()` bytes from "GRIB" to the end its indicator declares, found at
// input offset `offset`: the section walk and the end marker, with the texts (and offsets counted from the
// start of the input) of a whole-input scan. The view's spans point into `message`.
common::Result<Grib1MessageView, GribError> parse_grib1_message(std::span<const uint8_t> message, uint64_t offset);

// The scan of an input for its messages, one message at a time: "GRIB" markers are looked for from the
// start; a message that fails a check is reported to the warning sink and the scan resumes four octets on.
class Grib1Scanner {
 public:
  explicit Grib1Scanner(ByteSource& source) : source_(source) {}

  // The next valid message, viewing the source's bytes until the next call; false after the last. An
  // input without any valid message fails, once its scan is over, with the parse error of an empty scan;
  // a read that fails is returned as it happens.
  common::Result<bool, GribError> next(Grib1MessageView& message, const Grib1WarningSink& warn);

 private:
  // The first "GRIB" at or after p_, or false when none starts there.
  common::Result<bool, GribError> find_marker();

  ByteSource& source_;
  uint64_t p_ = 0;
  uint64_t found_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// All valid messages of a whole file in the order of their offsets. A message that fails a check is
// reported to `warn` and skipped; only an input without any valid message is an error.
common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(std::span<const uint8_t> data,
                                                                          const Grib1WarningSink& warn);
// The same, collecting the warning lines (also those written before a failure).
common::Result<std::vector<Grib1Message>, GribError> parse_grib1_messages(std::span<const uint8_t> data,
                                                                          std::vector<std::string>* warnings);

// The most grid points one message may carry, the same bound as on the GRIB2 side: it keeps a few crafted
// header octets from asking for gigabytes.
inline constexpr uint64_t kGrib1MaxPoints = 99'999'999;

// The simple-packing values of a message into `out`, one per grid point in scan order, NaN where the
// bitmap marks a point absent: unpacked, scaled and placed in one pass. `out` is resized to the point count;
// its storage is reused, so a caller decoding many fields of one grid touches fresh memory once.
common::Result<void, GribError> unpack_grib1(const Grib1MessageView& message, std::vector<double>& out);
// The same values handed to `sink` a block at a time when the message has no bitmap and packs its values
// in at least one bit: true once all were handed over, false (nothing handed over) for other messages,
// which unpack_grib1 decodes. A failure is the one unpack_grib1 gives, found before any value is handed over.
common::Result<bool, GribError> unpack_grib1_blocks(const Grib1MessageView& message, ValueSink& sink);

// Grid placement. Points come back in the scan order of the packed data: row-major unless scanning bit
// 0x20 says the columns are consecutive; bit 0x80 scans westward, bit 0x40 northward. Projected grids sit
// on a sphere of radius 6367470 m.

// A grid whose point (i, j) lies at (lats[j], lons[i]), held as those two axes.
struct Grib1Axes {
  std::vector<double> lats;  // one per row
  std::vector<double> lons;  // one per column
};

// The points of any supported grid in scan order: what Grib1Message::coordinates returns for its GDS.
common::Result<std::vector<Grib1Point>, GribError> grib1_points(const Grib1Grid& grid);
// For a lat/lon or Gaussian grid scanned row by row, whose points grib1_points places as one latitude per
// row and one longitude per column: those axes, after the same checks and with the same failures. Nothing
// for any other grid (projected, or scanned column by column), which only grib1_points places.
common::Result<std::optional<Grib1Axes>, GribError> grib1_axes(const Grib1Grid& grid);

}  // namespace grib
