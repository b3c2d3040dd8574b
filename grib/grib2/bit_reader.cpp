/*
 * Gathers a value octet by octet where the inline eight-octet load cannot serve, and puts width
 * and budget checks before the unchecked take.
 */
#include "grib/grib2/bit_reader.h"

#include <fmt/format.h>


namespace grib::detail {

uint64_t GribBitReader::slow_take(unsigned n) {
  uint64_t v = 0;
  unsigned left = n;
  while (left > 0) {
    const size_t byte = static_cast<size_t>(pos_ >> 3);
    const unsigned used = static_cast<unsigned>(pos_ & 7);
    const unsigned avail = 8 - used;
    const unsigned take = left < avail ? left : avail;
    const unsigned octet = bytes_[byte];
    // With used = 3 and left = 4, avail is 5: shifting by 1 drops the octet's last bit and the
    // mask 0xF keeps four.
    const uint64_t bits = (octet >> (avail - take)) & ((1u << take) - 1);
    v = (take == 64 ? 0 : (v << take)) | bits;
    pos_ += take;
    left -= take;
  }
  return v;
}

common::Result<uint64_t, std::string> GribBitReader::read_bits(unsigned n) {
  if (n > 64) return common::err(fmt::format("cannot read {} bits into u64", n));
  if (n == 0) return uint64_t{0};
  const uint64_t left = remaining();
  // take checks no bounds, so this must precede it.
  if (left < n) {
    return common::err(fmt::format("truncated packed payload: requested {} bits with {} remaining", n, left));
  }
  return take(n);
}

}  // namespace grib::detail
