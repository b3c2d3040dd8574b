// The metadata checksum of newer HDF5 structures: Bob Jenkins' lookup3 `hashlittle` with initial value 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hdf5 {

// Bytes are combined one by one as little-endian words, so the result depends neither on the alignment
// of `data` nor on the host's byte order.
uint32_t lookup3_hash(const uint8_t* data, size_t count);

inline uint32_t lookup3_hash(std::span<const uint8_t> bytes) { return lookup3_hash(bytes.data(), bytes.size()); }

}  // namespace hdf5
