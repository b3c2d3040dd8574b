// The undefined address (all bytes of the field set for the file's size of offsets) and the test for it:
// it marks an empty structure, a block never allocated or data never written.
#pragma once

#include <cstdint>

namespace hdf5 {

// The all-ones address of an offset width (2, 4 or 8 bytes): an address that was never set.
inline constexpr uint64_t undefined_address(uint8_t offset_size) {
  return offset_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * offset_size)) - 1;
}

inline constexpr bool is_undefined_address(uint64_t address, uint8_t offset_size) {
  return address == undefined_address(offset_size);
}

}  // namespace hdf5
