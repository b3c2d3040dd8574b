// GRIB edition 2 files: the envelope scan, the section walk and the section parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "grib/byte_source.h"
#include "grib/grib2/field.h"
#include "grib/grib_error.h"

namespace grib {

// Every message of a whole GRIB2 file, in file order, one record per product. Strict: any defect fails
// the whole call with a GribError::Parse and nothing is returned in part.
common::Result<std::vector<Grib2Field>, GribError> parse_grib2_fields(std::span<const uint8_t> bytes);

namespace grib2 {

// The envelope at `position` in `source`: its fields appended to `fields`, viewing the bytes of the read
// that returned it (valid until the source's next read), and `position` moved past it; false, and nothing
// read, once `position` is at the end. The texts, offsets counted from the start of the input, are those
// of parse_grib2_fields, which walks a whole file with it.
common::Result<bool, GribError> next_grib2_message(ByteSource& source, uint64_t& position,
                                                   std::vector<Grib2FieldView>& fields);

// The tests of an envelope at file offset `p` that need only its first 16 octets (`head`, fewer only when
// the file ends sooner) and the file's length: returns the offset where the envelope ends.
common::Result<uint64_t, GribError> grib2_envelope_end(std::span<const uint8_t> head, uint64_t p, uint64_t total);

// One whole envelope, the bytes from "GRIB" to its end, found at file offset `p`: the end marker, the
// edition and the section walk. Appends the message's fields to `fields`; they view `message`.
common::Result<void, GribError> parse_grib2_message(std::span<const uint8_t> message, uint64_t p,
                                                    std::vector<Grib2FieldView>& fields);

// The bounds-checked octet reader of the section parsers (0-based offset).
common::Result<uint8_t, GribError> read_u8(std::span<const uint8_t> s, size_t offset);

using grib::Grib2Identification;

// The section parsers, each on the bytes of one whole section.
common::Result<Grib2Identification, GribError> parse_identification_section(std::span<const uint8_t> s);
common::Result<Grib2GridDefinition, GribError> parse_grid_definition_section(std::span<const uint8_t> s);
common::Result<Grib2ProductDefinition, GribError> parse_product_definition(std::span<const uint8_t> s);
common::Result<Grib2DataRepresentation, GribError> parse_data_representation_section(std::span<const uint8_t> s);

}  // namespace grib2
}  // namespace grib
