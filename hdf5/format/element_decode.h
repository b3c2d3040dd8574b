// Stored HDF5 elements as native numbers: scalar decoders that check the datatype exactly, and bulk
// decoders for whole buffers that answer "not applicable" (nullopt) when they cannot take the datatype.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hdf5/messages/datatype.h"
#include "hdf5/base/result.h"

namespace hdf5 {

// Integers match a FixedPoint of their width whatever its signedness; floats a FloatingPoint of 4 or 8.
Result<uint8_t> decode_u8(std::span<const uint8_t> bytes, const Datatype& type);
Result<int8_t> decode_i8(std::span<const uint8_t> bytes, const Datatype& type);
Result<uint16_t> decode_u16(std::span<const uint8_t> bytes, const Datatype& type);
Result<int16_t> decode_i16(std::span<const uint8_t> bytes, const Datatype& type);
Result<uint32_t> decode_u32(std::span<const uint8_t> bytes, const Datatype& type);
Result<int32_t> decode_i32(std::span<const uint8_t> bytes, const Datatype& type);
Result<uint64_t> decode_u64(std::span<const uint8_t> bytes, const Datatype& type);
Result<int64_t> decode_i64(std::span<const uint8_t> bytes, const Datatype& type);
Result<float> decode_f32(std::span<const uint8_t> bytes, const Datatype& type);
Result<double> decode_f64(std::span<const uint8_t> bytes, const Datatype& type);

// n elements at once: copied, or byte-swapped per element for big-endian data.
std::optional<std::vector<uint8_t>> bulk_decode_int8(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);
std::optional<std::vector<uint16_t>> bulk_decode_int16(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);
std::optional<std::vector<uint32_t>> bulk_decode_int32(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);
std::optional<std::vector<uint64_t>> bulk_decode_int64(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);
std::optional<std::vector<float>> bulk_decode_f32(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);
std::optional<std::vector<double>> bulk_decode_f64(std::span<const uint8_t> bytes, const Datatype& type, uint64_t n);

}  // namespace hdf5
