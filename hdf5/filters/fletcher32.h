// The HDF5 Fletcher-32 checksum filter (filter 3): verifies the trailing checksum and strips it.
#pragma once

#include <cstdint>
#include <span>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// The last 4 bytes are the stored sum (little-endian) of everything before them. Inputs of 3 bytes or less
// are FilterPipelineError; a sum that differs is ChecksumMismatch {stored, computed}.
FilterOutput fletcher32_filter(std::span<const uint8_t> input);

}  // namespace hdf5
