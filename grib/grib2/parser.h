// Inside the GRIB2 envelope walk (next_grib2_message and parse_grib2_fields in grib/grib2.h): the tests of
// an envelope, the section walk and the section parsers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "grib/grib2.h"
#include "grib/grib_error.h"

namespace grib::detail {

// The tests of an envelope at file offset `p` that need only its first 16 octets (`head`, fewer only when
// the file ends sooner) and the file's length: returns the offset where the envelope ends.
common::Result<uint64_t, GribError> grib2_envelope_end(std::span<const uint8_t> head, uint64_t p, uint64_t total);

// One whole envelope, the bytes from "GRIB" to its end, found at file offset `p`: the end marker, the
// edition and the section walk. Appends the message's fields to `fields`; they view `message`.
common::Result<void, GribError> parse_grib2_message(std::span<const uint8_t> message, uint64_t p,
                                                    std::vector<Grib2FieldView>& fields);

// The bounds-checked octet reader of the section parsers (0-based offset).
common::Result<uint8_t, GribError> read_u8(std::span<const uint8_t> s, size_t offset);

// The section parsers, each on the bytes of one whole section.
common::Result<Grib2Identification, GribError> parse_identification_section(std::span<const uint8_t> s);
common::Result<Grib2GridDefinition, GribError> parse_grid_definition_section(std::span<const uint8_t> s);
common::Result<Grib2ProductDefinition, GribError> parse_product_definition(std::span<const uint8_t> s);
common::Result<Grib2DataRepresentation, GribError> parse_data_representation_section(std::span<const uint8_t> s);

}  // namespace grib::detail
