// GRIB2 Section 7 decoders: one per data representation template, and the scaling factors of a field (the
// scaling itself, shared with GRIB1, is in grib/scaling.h). Unpacking a field (unpack.cpp) finds its
// template in one table (packing.h) that serves the whole-field and the block-wise decoding alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "grib/grib2.h"
#include "grib/scaling.h"

namespace grib::detail {

using Decoded = common::Result<std::vector<double>, std::string>;

Scaling scaling_of(const Grib2DataRepresentation& packing);

// The decoders of the rarer templates, each returning its values; Grib2Unpacker (grib/grib2.h) writes the
// common ones straight into its caller's buffer.
Decoded unpack_simple(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_complex(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_png(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_spectral_simple(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_spectral_complex(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_log_simple(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing);
Decoded unpack_run_length(std::span<const uint8_t> payload, const Grib2DataRepresentation& packing, uint64_t points);
// JPEG 2000 (template 5.40), scaled straight from the codestream's samples into out[0, count), growing
// `out` as needed. `max_samples`: the most values the field can place (its point count, or its bitmap's
// flags when more); a codestream whose component 0 or tiling declares more is refused before it is decoded.
common::Result<uint64_t, std::string> unpack_jpeg2000_into(std::span<const uint8_t> payload,
                                                           const Grib2DataRepresentation& packing,
                                                           uint64_t max_samples, std::vector<double>& out);

}  // namespace grib::detail
