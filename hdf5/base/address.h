// The test for the undefined address (all bytes of the field set for the file's size of offsets), which
// marks an empty structure, a block never allocated or data never written.
#pragma once

#include <cstdint>

#include "hdf5/format/superblock.h"

namespace hdf5 {

inline constexpr bool is_undefined_address(uint64_t address, uint8_t offset_size) {
  return address == undefined_address(offset_size);
}

}  // namespace hdf5
