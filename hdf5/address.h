// The undefined address: every byte of an address field set, for the file's size of offsets. It marks an
// empty structure, a block never allocated or data never written.
#pragma once

#include <cstdint>

namespace hdf5 {

inline constexpr uint64_t undefined_address(uint8_t offset_size) {
  return offset_size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * offset_size)) - 1;
}

inline constexpr bool is_undefined_address(uint64_t address, uint8_t offset_size) {
  return address == undefined_address(offset_size);
}

}  // namespace hdf5
