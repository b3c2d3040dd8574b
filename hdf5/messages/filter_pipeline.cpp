/*
 * Decodes a version 1 or 2 filter pipeline into descriptors in stored order, failing as a whole if
 * a read fails.
 */
#include "hdf5/messages/filter_pipeline.h"

namespace hdf5 {

Result<std::vector<FilterDescriptor>> parse_filter_pipeline(ByteCursor& c) {
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  ASSIGN_OR_RETURN(uint8_t count, c.read_u8());
  if (version == 1) {
    // Version 1 has six more bytes before the first filter.
    RETURN_IF_ERROR(c.skip(6));
  } else if (version != 2) {
    return err(Hdf5Error::UnsupportedFilterPipelineVersion(version));
  }
  std::vector<FilterDescriptor> filters;
  filters.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    FilterDescriptor f;
    ASSIGN_OR_RETURN(f.id, c.read_u16());
    uint16_t name_len = 0;
    // Version 2 drops the name length of the library's own filters (ids below 256).
    if (version == 1 || f.id >= 256) {
      ASSIGN_OR_RETURN(name_len, c.read_u16());
    }
    ASSIGN_OR_RETURN(f.flags, c.read_u16());
    ASSIGN_OR_RETURN(uint16_t values, c.read_u16());
    if (name_len != 0) {
      const size_t start = c.pos();
      ASSIGN_OR_RETURN(f.name, c.read_fixed_string(name_len));
      // Version 1 pads the name to a multiple of 8 counted from its start: a length of 9 moves the
      // cursor 16 bytes on.
      if (version == 1) RETURN_IF_ERROR(c.advance_to(start, (uint64_t{name_len} + 7) / 8 * 8));
    }
    f.client_data.reserve(values);
    for (unsigned k = 0; k < values; ++k) {
      ASSIGN_OR_RETURN(uint32_t v, c.read_u32());
      f.client_data.push_back(v);
    }
    // An odd count of 4-byte values is padded to 8 bytes, so 3 values take 16 bytes, not 12.
    if (version == 1 && values % 2 == 1) RETURN_IF_ERROR(c.skip(4));
    filters.push_back(std::move(f));
  }
  return filters;
}

}  // namespace hdf5
