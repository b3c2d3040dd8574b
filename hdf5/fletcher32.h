// The Fletcher-32 sum of HDF5's checksum filter (filter 3). Only chunk data carries it; metadata blocks use
// lookup3.
#pragma once

#include <cstdint>
#include <span>

namespace hdf5 {

// 16-bit big-endian words summed in blocks of 360; an odd last byte counts as the high half of a last word.
// The value is (sum2 << 16) | sum1.
uint32_t fletcher32_checksum(std::span<const uint8_t> data);

}  // namespace hdf5
