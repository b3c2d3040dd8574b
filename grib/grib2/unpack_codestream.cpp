// The packing templates whose values come from a codestream of another standard: 5.40 JPEG 2000 (decoded in
// jpeg2000.cpp), 5.41 PNG (not read) and 5.42 CCSDS (decoded in ccsds.cpp).
#include <algorithm>

#include "grib/grib2/ccsds.h"
#include "grib/grib2/packing.h"

namespace grib::detail {

Count jpeg2000_into(const PackedField& f, std::vector<double>& out) {
  return unpack_jpeg2000_into(f.payload, f.packing, std::max<uint64_t>(f.points, f.flags), out);
}

Count png_into(const PackedField& f, std::vector<double>& out) { return copy_into(unpack_png(f.payload, f.packing), out); }

Count ccsds_into(const PackedField& f, std::vector<double>& out) {
  const Grib2DataRepresentation& p = f.packing;
  if (f.payload.empty() || p.bits_per_value == 0) return uint64_t{0};
  const AecOptions options{p.bits_per_value, p.ccsds_block_size, p.ccsds_rsi, p.ccsds_flags};
  return aec_decode_scaled_into(f.payload, options, p.number_of_values, scaling_of(p), f.interval, out);
}

Decoded unpack_png(Bytes, const Grib2DataRepresentation&) {
  return common::err(std::string("PNG decoding not available (png_codec feature disabled)"));
}

}  // namespace grib::detail
