// The two checksums of HDF5 files: over newer metadata structures, Bob Jenkins' lookup3 `hashlittle` with
// initial value 0; over chunks that went through the checksum filter, Fletcher-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hdf5 {

// Bytes are combined one by one as little-endian words, so the result depends neither on the alignment
// of `data` nor on the host's byte order.
uint32_t lookup3_hash(const uint8_t* data, size_t count);

inline uint32_t lookup3_hash(std::span<const uint8_t> bytes) { return lookup3_hash(bytes.data(), bytes.size()); }

// The Fletcher-32 sum of HDF5's checksum filter (filter 3): 16-bit big-endian words summed in blocks of
// 360; an odd last byte counts as the high half of a last word. The value is (sum2 << 16) | sum1.
uint32_t fletcher32_checksum(std::span<const uint8_t> data);

}  // namespace hdf5
