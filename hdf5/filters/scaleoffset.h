// The scale-offset filter (filter 6): the writer subtracted the chunk's minimum from every value (floating
// point first scaled by a power of ten), packed the differences into the fewest bits that hold them and
// stored a 21-byte header. Integers and decimally scaled floating point are decoded; exponent scaling is not.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// The 20 client values of the filter.
struct ScaleOffsetParams {
  uint32_t scale_type = 0;    // 0 decimal (floating point), 1 exponent (floating point), 2 integer
  int32_t scale_factor = 0;   // decimal exponent D for floating point; the asked bit count for integers
  uint32_t element_count = 0;
  uint32_t type_class = 0;    // 0 integer, 1 floating point
  uint32_t element_size = 0;  // bytes
  uint32_t sign = 0;          // 0 unsigned, 1 two's complement
  uint32_t byte_order = 0;    // 0 little-endian, anything else big-endian
  bool fill_defined = false;
  std::span<const uint32_t> client_data;  // all 20 values; the fill value's bytes start at index 8

  static constexpr size_t kClientValues = 20;
  static ScaleOffsetParams from_client_data(std::span<const uint32_t> client_data);
};

// Each of the element count values takes `minbits` bits of `packed` (most significant bit of a byte first,
// no realignment) and is written as a little-endian unsigned integer of the element size.
common::Result<void, Hdf5Error> scaleoffset_unpack(std::span<uint8_t> output, size_t element_size,
                                                   uint64_t element_count, std::span<const uint8_t> packed,
                                                   uint32_t minbits);

common::Result<void, Hdf5Error> scaleoffset_restore_integers(std::span<uint8_t> buffer, const ScaleOffsetParams& params,
                                                             uint32_t minbits, uint64_t minimum);
common::Result<void, Hdf5Error> scaleoffset_restore_floats(std::span<uint8_t> buffer, const ScaleOffsetParams& params,
                                                           uint32_t minbits, uint64_t minimum);

// The fill value's element-size bytes from client values 8, 9, …, four bytes each, least significant first.
common::Result<std::vector<uint8_t>, Hdf5Error> scaleoffset_fill_value(std::span<const uint32_t> client_data,
                                                                        size_t element_size);

// Reverses the bytes of every whole element; element sizes below 2 leave the buffer as it is.
void swap_bytes_in_place(std::span<uint8_t> buffer, size_t element_size);

// The output (element count × element size) is held to decoded_size_limit(chunk_bytes).
FilterOutput scaleoffset_filter(std::span<const uint8_t> input, std::span<const uint32_t> client_data,
                                uint64_t chunk_bytes);

}  // namespace hdf5
