// CCSDS 121.0-B adaptive entropy decoding (GRIB2 data representation template 5.42).
//
// The decoder turns an AEC bit stream into the integer samples the encoder was given; scaling them into
// field values is the unpacker's business (unpack.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "grib/scaling.h"

namespace grib::detail {

// Option flags of Section 5 octet 22, as the AEC coder defines them.
inline constexpr uint8_t kAecSigned = 1;
inline constexpr uint8_t kAecThreeByte = 2;   // octet layout only
inline constexpr uint8_t kAecMsbFirst = 4;    // octet layout only
inline constexpr uint8_t kAecPreprocess = 8;
inline constexpr uint8_t kAecRestricted = 16;
inline constexpr uint8_t kAecPadRsi = 32;

struct AecOptions {
  unsigned bits_per_sample = 0;  // n
  unsigned block_size = 0;       // J
  unsigned rsi = 0;              // r, blocks per reference sample interval
  uint8_t flags = 0;
};

// Decodes at most `max_samples` samples. Each sample comes back as the unsigned integer of its holding
// width (8 bits for n <= 8, 16 for n <= 16, else 32), so a negative signed sample reads as its two's
// complement in that width. A stream that ends early yields the samples of its complete blocks: the
// caller's count checks decide whether that is enough.
common::Result<std::vector<uint32_t>, std::string> aec_decode(std::span<const uint8_t> payload,
                                                              const AecOptions& options,
                                                              uint64_t max_samples);
// The same into samples[0, count), returning the count; `samples` only grows, so that its storage is
// reused from one call to the next.
common::Result<uint64_t, std::string> aec_decode_into(std::span<const uint8_t> payload, const AecOptions& options,
                                                      uint64_t max_samples, std::vector<uint32_t>& samples);
// The same samples, each interval scaled as it is reconstructed, into values[0, count): values[i] is
// scaling.apply(sample i) with the sample as aec_decode gives it. `interval` is scratch space for one
// reference sample interval, kept by the caller from one call to the next; both vectors only grow.
common::Result<uint64_t, std::string> aec_decode_scaled_into(std::span<const uint8_t> payload,
                                                             const AecOptions& options, uint64_t max_samples,
                                                             const Scaling& scaling, std::vector<uint32_t>& interval,
                                                             std::vector<double>& values);

}  // namespace grib::detail
