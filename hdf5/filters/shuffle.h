// The inverse of the HDF5 byte shuffle (filter 2): byte planes back into interleaved elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_buffer.h"

namespace hdf5 {

// Plane j of the first n·m bytes holds byte j of every one of the m whole elements; a tail shorter than one
// element is copied as it is. Element sizes of 0 or 1, and inputs shorter than one element, come back
// unchanged.
common::ByteBuffer shuffle_filter(std::span<const uint8_t> input, size_t element_size);

// The same into `out`, which holds input.size() bytes: every one of them is written.
void unshuffle_into(std::span<const uint8_t> input, size_t element_size, uint8_t* out);
// The same in place, with a few pages of this thread's scratch: what lets a large chunk inflate straight
// into its own buffer instead of into a second one of its size.
void unshuffle_in_place(std::span<uint8_t> bytes, size_t element_size);

// The element size the shuffle filter of a pipeline entry works with, given the entry's client data and
// the dataset's element size: the one rule for the registered filter and for the reader's fused path.
// The writer records the element size it shuffled by as the first client data value; it differs from the
// datatype's size where the library sized it from the type in memory (variable-length elements shuffled
// by their in-memory size although each is stored in another).
inline size_t shuffle_element_size(std::span<const uint32_t> client_data, size_t element_size) {
  return !client_data.empty() && client_data[0] != 0 ? client_data[0] : element_size;
}

}  // namespace hdf5
