// The GRIB edition 2 decoder as callers see it: the walk of a file's envelopes, one message at a time or the
// whole file at once; the records of its fields, one per product (Sections 4 to 7), each carrying its
// message's identification and grid, so that unpacking and placement need nothing else; their unpacking and
// the placement of their grids. What the decoder does inside lives in grib/grib2/ and namespace grib::detail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "grib/byte_source.h"
#include "grib/grib_error.h"
#include "grib/value_sink.h"

namespace grib {

// A proleptic Gregorian date with whole seconds, as Section 1 and the statistical blocks carry it.
struct Grib2DateTime {
  int32_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t seconds_of_day() const { return uint32_t{hour} * 3600u + uint32_t{minute} * 60u + second; }
  friend bool operator==(const Grib2DateTime&, const Grib2DateTime&) = default;
};

// The placed points of a grid, one per point in data order.
struct Grib2Coordinates {
  std::vector<double> lats;
  std::vector<double> lons;
};

// A grid whose points are one latitude per row and one longitude per column, held as those two axes.
struct Grib2Axes {
  std::vector<double> lats;  // one per row
  std::vector<double> lons;  // one per column
};

struct Grib2GridDefinition {
  uint16_t template_number = 0;
  uint32_t number_of_points = 0;
  uint8_t shape_of_earth = 0;
  uint32_t ni = 0;
  uint32_t nj = 0;
  uint32_t n = 0;  // Gaussian N: parallels between a pole and the equator
  bool reduced = false;
  std::optional<std::vector<uint32_t>> pl;
  // Octet 11: the octets of each entry of a list of points per row, which only a quasi-regular (reduced)
  // grid carries; 0 without such a list.
  uint8_t point_list_octets = 0;
  uint8_t scanning_mode = 0;
  uint8_t resolution_flags = 0;
  uint8_t projection_center = 0;
  double la1 = 0, lo1 = 0, la2 = 0, lo2 = 0, di = 0, dj = 0;
  double latin1 = 0, latin2 = 0, lov = 0, lad = 0, lat_sp = 0, lon_sp = 0, rotation = 0;
  double lap = 0, lop = 0, xp = 0, yp = 0, altitude = 0;

  // Places every point of the grid; see grid.cpp.
  common::Result<Grib2Coordinates, GribError> coordinates() const;
  // For a grid that coordinates() places as one latitude per row and one longitude per column (templates
  // 3.0 and 3.40, not reduced, with points): those axes, after the same checks and with the same failures
  // as coordinates(). Nothing for any other grid, which only coordinates() places.
  common::Result<std::optional<Grib2Axes>, GribError> axes() const;
  // The error coordinates() gives for a template it has no placement for; nothing for one it places.
  std::optional<GribError> unplaced_template() const;

  // How same_grid compares the f64 parameters: numerically (0.0 equals -0.0 and a NaN parameter never
  // matches), the test of bitmap indicator 254; or bit for bit, for a cache of what a grid gives, where a
  // grid that differs in any bit could describe its points differently.
  enum class Floats { Numeric, Bitwise };
  // Member-wise equality over every member (the list in grid_template.cpp), the f64 ones as `floats` says.
  bool same_grid(const Grib2GridDefinition& other, Floats floats = Floats::Numeric) const;
};

struct Grib2Interval {
  uint8_t interval_type = 0;
  std::optional<double> first;
  std::optional<double> second;
};

struct Grib2ProductDefinition {
  uint16_t template_number = 0;
  uint8_t parameter_category = 0;
  uint8_t parameter_number = 0;
  uint8_t generating_process = 0;
  uint8_t background_process = 0;
  uint8_t forecast_process = 0;
  uint8_t time_unit = 0;
  uint32_t forecast_time = 0;
  uint8_t first_surface_type = 0;
  double first_surface_value = 0;
  uint8_t second_surface_type = 255;
  double second_surface_value = 0;
  std::optional<uint8_t> ensemble_type, perturbation_number, ensemble_size, derived_forecast, percentile;
  std::optional<uint8_t> probability_number, probability_count, probability_type;
  std::optional<double> probability_lower, probability_upper;
  std::optional<Grib2DateTime> interval_end;
  std::optional<uint8_t> statistical_process, time_range_unit;
  std::optional<uint32_t> time_range_length;
  std::optional<uint16_t> constituent_type, aerosol_type;
  std::optional<Grib2Interval> aerosol_size, wavelength;
  std::vector<double> coordinate_values;
};

struct Grib2DataRepresentation {
  uint32_t number_of_values = 0;
  uint16_t template_number = 0;
  float reference_value = 0;
  int16_t binary_scale = 0;
  int16_t decimal_scale = 0;
  uint8_t bits_per_value = 0;
  uint8_t original_type = 0;
  uint8_t group_splitting = 0;
  uint8_t missing_value_management = 0;
  uint32_t primary_missing = 0;
  uint32_t secondary_missing = 0;
  uint32_t number_of_groups = 0;
  uint8_t group_width_reference = 0;
  uint8_t group_width_bits = 0;
  uint32_t group_length_reference = 0;
  uint8_t group_length_increment = 0;
  uint32_t last_group_length = 0;
  uint8_t group_length_bits = 0;
  uint8_t spatial_order = 0;
  uint8_t spatial_octets = 0;
  uint8_t ccsds_flags = 0;
  uint8_t ccsds_block_size = 0;
  uint16_t ccsds_rsi = 0;
  // Template 5.61 only: the B of the logarithmic pre-processing Y = ln(X + B), octets 21-24.
  float preprocessing_parameter = 0;
};

// A bitmap as Section 6 carries it, viewed in place: one bit per point, most significant bit first,
// 1 = value present. `bits` flags are in use; `present` of them are set.
struct Grib2PackedBitmap {
  std::span<const uint8_t> bytes;  // at least ceil(bits / 8) octets
  uint64_t bits = 0;
  uint64_t present = 0;
  bool test(uint64_t i) const { return (bytes[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1; }
};

// Section 1 of a message, shared by all its fields.
struct Grib2Identification {
  uint16_t centre = 0;
  uint16_t subcentre = 0;
  uint8_t master_table_version = 0;
  uint8_t local_table_version = 0;
  uint8_t reference_significance = 0;
  Grib2DateTime reference_time;
  uint8_t production_status = 0;
  uint8_t data_type = 0;
};

// What a field record says about itself, without its bitmap and packed values: its message's
// identification and discipline, and its own sections 3 to 5.
struct Grib2FieldHeader : Grib2Identification {
  uint8_t discipline = 0;
  Grib2ProductDefinition product;
  Grib2GridDefinition grid;
  Grib2DataRepresentation packing;
};

// A field that views its bitmap and Section 7 in the message bytes it was parsed from; valid while they are.
struct Grib2FieldView : Grib2FieldHeader {
  std::optional<Grib2PackedBitmap> bitmap;
  std::span<const uint8_t> data;  // Section 7 from octet 6 on
};

// A self-contained field record: owns copies of its bitmap and packed values.
struct Grib2Field : Grib2FieldHeader {
  std::optional<std::vector<bool>> bitmap;  // true = value present
  std::vector<uint8_t> data;                // Section 7 from octet 6 on

  // The field's values, one per grid point, NaN where absent or missing; see unpack.cpp.
  common::Result<std::vector<double>, GribError> unpack() const;
};

// Unpacks fields into a buffer the caller owns, keeping its scratch space from one field to the next.
class Grib2Unpacker {
 public:
  // The values of `field`, one per grid point, NaN where absent or missing. `out` is resized to the point
  // count; its storage is reused, so a caller decoding many fields of one grid touches fresh memory once.
  common::Result<void, GribError> unpack(const Grib2FieldView& field, std::vector<double>& out);
  // The same values handed to `sink` a block at a time, for the packings that allow it (simple and complex
  // packing without a bitmap, a value per point): true once all were handed over. False when the field is
  // not of that kind, before anything was handed over; `unpack` then gives its values or its failure. A
  // failure may come after some blocks were handed over, and is the one `unpack` would give: both run the
  // checks of one table of packing templates.
  common::Result<bool, GribError> unpack_blocks(const Grib2FieldView& field, ValueSink& sink);

 private:
  std::vector<uint32_t> interval_;  // one CCSDS reference sample interval, before scaling
};

// The largest field the decoder accepts: a derived point count above it is refused before any allocation.
inline constexpr uint64_t kGrib2MaxPoints = 100'000'000;

// Every message of a whole GRIB2 file, in file order, one record per product. Strict: any defect fails
// the whole call with a GribError::Parse and nothing is returned in part.
common::Result<std::vector<Grib2Field>, GribError> parse_grib2_fields(std::span<const uint8_t> bytes);

// The envelope at `position` in `source`: its fields appended to `fields`, viewing the bytes of the read
// that returned it (valid until the source's next read), and `position` moved past it; false, and nothing
// read, once `position` is at the end. The texts, offsets counted from the start of the input, are those
// of parse_grib2_fields, which walks a whole file with it.
common::Result<bool, GribError> next_grib2_message(ByteSource& source, uint64_t& position,
                                                   std::vector<Grib2FieldView>& fields);

}  // namespace grib
