// The two ways the GRIB decoder and the converter write numbers and texts inside their messages.
//
// Message form (check texts): the shortest decimal digits that read back to the same value, never in
// exponent form, no decimal point on integral values: 90, -45.5, 0.002, 0.0000001. NaN is "NaN".
//
// Debug form (the debug form of errors and grids): the same shortest digits with at least one digit after
// the point (25.0); a non-zero magnitude below 1e-4 or of 1e16 and more in exponent form without a plus
// sign (1e-5, 1.5e16). NaN is "NaN".
//
// Infinities are "inf" and "-inf" in both forms. The f32 overloads use the digits that read back to the
// same 32-bit float.
#pragma once

#include <string>

#include "common/debug_quote.h"
#include "common/shortest_float.h"

namespace grib {

inline std::string format_message_float(double v) { return common::shortest_positional(v); }
inline std::string format_message_float(float v) { return common::shortest_positional(v); }
std::string format_debug_float(double v);
std::string format_debug_float(float v);

// Texts inside debug forms are quoted the way every message of the programs quotes them.
using common::debug_quoted;

}  // namespace grib
