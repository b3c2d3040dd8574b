// GRIB edition 2 files: the envelope scan, the section walk and the section parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "grib/grib2/field.h"
#include "grib/grib_error.h"

namespace grib {

// Every message of a whole GRIB2 file, in file order, one record per product. Strict: any defect fails
// the whole call with a GribError::Parse and nothing is returned in part.
common::Result<std::vector<Grib2Field>, GribError> parse_grib2_fields(std::span<const uint8_t> bytes);

namespace grib2 {

// Bounds-checked big-endian readers over one section (0-based offsets).
common::Result<uint8_t, GribError> read_u8(std::span<const uint8_t> s, size_t offset);
common::Result<uint16_t, GribError> read_u16(std::span<const uint8_t> s, size_t offset);
common::Result<uint32_t, GribError> read_u32(std::span<const uint8_t> s, size_t offset);
common::Result<uint64_t, GribError> read_u64(std::span<const uint8_t> s, size_t offset);
// A 4-octet sign-magnitude integer: top bit the sign, the other 31 bits the magnitude.
common::Result<int64_t, GribError> read_i32_sign_magnitude(std::span<const uint8_t> s, size_t offset);

// A scale-factor octet (1-based octet number) and the 4-octet scaled value after it elsewhere in the
// section; absent when either carries its all-ones missing pattern.
std::optional<double> read_scaled_value(std::span<const uint8_t> section, size_t scale_octet, size_t value_octet);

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

common::Result<Grib2Identification, GribError> parse_identification_section(std::span<const uint8_t> s);
common::Result<Grib2GridDefinition, GribError> parse_grid_definition_section(std::span<const uint8_t> s);
common::Result<Grib2ProductDefinition, GribError> parse_product_definition(std::span<const uint8_t> s);
common::Result<Grib2DataRepresentation, GribError> parse_data_representation_section(std::span<const uint8_t> s);

// Section 6 content: the indicator and, for indicator 0, one flag per bit.
struct Grib2BitmapSection {
  uint8_t indicator = 255;
  std::vector<bool> flags;
};
common::Result<Grib2BitmapSection, GribError> parse_bitmap_section(std::span<const uint8_t> s);

bool is_valid_date(int64_t year, unsigned month, unsigned day);

}  // namespace grib2
}  // namespace grib
