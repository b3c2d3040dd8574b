// Section 5, the data representation: the members each packing template carries.
#include <fmt/format.h>

#include "grib/grib2/octets.h"
#include "grib/grib2/parser.h"

namespace grib::detail {
namespace {

// Positions are octet numbers counted from 1, so 21 octets just cover the last read, o8(s, 21). d
// arrives with the value count and template number set and is returned by value with both kept.
common::Result<Grib2DataRepresentation, GribError> parse_simple_packing(Bytes s, Grib2DataRepresentation d) {
  if (s.size() < 21) return common::err(parse_error("Section 5 simple packing too short"));
  d.reference_value = f32(s, 12);
  d.binary_scale = sm16(s, 16);
  d.decimal_scale = sm16(s, 18);
  d.bits_per_value = o8(s, 20);
  d.original_type = o8(s, 21);
  return d;
}

// The simple layout is the prefix of this one: octets 12 to 21 are read first, and the assignment
// brings back what d already held plus those members. The second length check guards octets 22 to
// 47.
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

// Twelve octets cover the count, the template number and octet 12, which template 4 reads without
// a further check.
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
      // The simple parser has just stored octet 21 as the original type, but here it is the first
      // octet of the float at 21 to 24, so the member is cleared.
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
      // The precision code stands where the simple layout has its reference value, so that parser
      // is not called; code 2, for one, gives 64 bits per value.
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
      // An unknown template is not an error in itself: below 20 octets the caller gets just the
      // count and template number.
      if (s.size() < 20) return d;
      return parse_simple_packing(s, d);
  }
}

}  // namespace grib::detail
