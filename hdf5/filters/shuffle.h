// The inverse of the HDF5 byte shuffle (filter 2): byte planes back into interleaved elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hdf5 {

// Plane j of the first n·m bytes holds byte j of every one of the m whole elements; a tail shorter than one
// element is copied as it is. Element sizes of 0 or 1, and inputs shorter than one element, come back
// unchanged.
std::vector<uint8_t> shuffle_filter(std::span<const uint8_t> input, size_t element_size);

}  // namespace hdf5
