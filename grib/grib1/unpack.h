// GRIB1 simple unpacking: unpack_grib1 into a caller's buffer, and Grib1Message::unpack (declared with the
// message in grib1/parser.h) on top of it.
//
// Each packed value X of w bits becomes (X x 2^E + R) x 10^-D, with the binary scale E and reference R
// of the BDS and the decimal scale D of the PDS; a bitmap spreads the packed values over the grid and
// marks the other points absent (NaN).
#pragma once

#include <cstdint>
#include <vector>

#include "grib/grib1/parser.h"
#include "grib/value_sink.h"

namespace grib {

// The most grid points one message may carry, the same bound as on the GRIB2 side: it keeps a few crafted
// header octets from asking for gigabytes.
inline constexpr uint64_t kGrib1MaxPoints = 99'999'999;

// Checks a grid's point count against kGrib1MaxPoints before anything is allocated for it.
common::Result<uint64_t, GribError> grib1_bounded_point_count(const Grib1Grid& grid);

// The simple-packing values of a message into `out`, one per grid point in scan order, NaN where the
// bitmap marks a point absent: unpacked, scaled and placed in one pass. `out` is resized to the point count;
// its storage is reused, so a caller decoding many fields of one grid touches fresh memory once.
common::Result<void, GribError> unpack_grib1(const Grib1MessageView& message, std::vector<double>& out);
// The same values handed to `sink` a block at a time when the message has no bitmap and packs its values
// in at least one bit: true once all were handed over, false (nothing handed over) for other messages,
// which unpack_grib1 decodes. A failure is the one unpack_grib1 gives, found before any value is handed over.
common::Result<bool, GribError> unpack_grib1_blocks(const Grib1MessageView& message, ValueSink& sink);

}  // namespace grib
