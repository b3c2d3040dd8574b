#include "grib/grib1/unpack.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/checked.h"

namespace grib {
namespace {

using common::err;

constexpr uint64_t kBdsHeader = 11;
constexpr unsigned kMaxWidth = 32;

GribError unpack_error(std::string text) { return GribError::unpack(std::move(text)); }

// base^|exponent| by squaring, then the reciprocal for a negative exponent: exact for the powers of two
// and for 10^|D| up to 10^22, so 10^-D comes out correctly rounded.
double scale_power(double base, int exponent) {
  uint32_t e = exponent < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(exponent)) : static_cast<uint32_t>(exponent);
  double result = 1.0;
  double b = base;
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return exponent < 0 ? 1.0 / result : result;
}

bool bit_set(const std::vector<uint8_t>& bits, uint64_t i) {
  const uint64_t byte = i / 8;
  if (byte >= bits.size()) return false;
  return (bits[byte] >> (7 - (i % 8))) & 1;
}

uint64_t count_set_bits(const std::vector<uint8_t>& bits, uint64_t n) {
  const uint64_t full = std::min<uint64_t>(n / 8, bits.size());
  uint64_t count = 0;
  for (uint64_t i = 0; i < full; ++i) count += static_cast<uint64_t>(std::popcount(bits[i]));
  for (uint64_t i = full * 8; i < n && i / 8 < bits.size(); ++i) count += bit_set(bits, i);
  return count;
}

// The w-bit unsigned integer at bit `pos` of `payload`, most significant bit first; the caller has
// checked that pos + w bits lie inside the payload.
uint32_t extract(const uint8_t* payload, uint64_t payload_bytes, uint64_t pos, unsigned w) {
  const uint64_t first = pos / 8;
  const unsigned skip = static_cast<unsigned>(pos % 8);
  // Up to 32 + 7 bits span at most five octets; read eight when they are there, fewer at the very end.
  uint64_t window = 0;
  const uint64_t avail = payload_bytes - first;
  if (avail >= 8) {
    for (unsigned k = 0; k < 8; ++k) window = (window << 8) | payload[first + k];
  } else {
    for (unsigned k = 0; k < 8; ++k) window = (window << 8) | (k < avail ? payload[first + k] : 0);
  }
  return static_cast<uint32_t>((window << skip) >> (64 - w));
}

}  // namespace

common::Result<uint64_t, GribError> grib1_bounded_point_count(const Grib1Grid& grid) {
  const uint64_t n = grid.point_count();
  if (n > kGrib1MaxPoints)
    return err(unpack_error(fmt::format("GRIB1 grid declares {} points; at most {} points per message are supported", n,
                                        kGrib1MaxPoints)));
  return n;
}

common::Result<std::vector<double>, GribError> Grib1Message::unpack() const {
  if (!gds) return err(unpack_error("Cannot unpack values: no Grid Description Section (GDS) present"));
  ASSIGN_OR_RETURN(const uint64_t n, grib1_bounded_point_count(gds->grid));
  const uint64_t m = bms ? count_set_bits(bms->bits, n) : n;

  const std::vector<uint8_t>& b = bds.raw;
  const uint64_t len = b.size();
  if (len <= 10) return err(unpack_error("BDS too short: need at least 11 bytes"));
  const uint64_t declared = (uint64_t{b[0]} << 16) | (uint64_t{b[1]} << 8) | b[2];
  if (declared != len) return err(unpack_error(fmt::format("BDS declares {} bytes but decoder received {}", declared, len)));
  const uint8_t flags = b[3];
  if (flags & 0x80) return err(unpack_error("Spherical harmonic data representation not supported"));
  if (flags >= 0x40) return err(unpack_error("Complex/second-order packing not supported"));
  if (flags & 0x10) return err(unpack_error("BDS additional-flags layout is not supported by the simple-packing decoder"));
  const uint64_t unused = flags & 0x0F;
  const int magnitude = ((b[4] & 0x7F) << 8) | b[5];
  const int e = (b[4] & 0x80) ? -magnitude : magnitude;
  const double r = ibm_float(b.data() + 6);
  const unsigned w = b[10];
  if (w > kMaxWidth)
    return err(unpack_error(
        fmt::format("BDS simple packing uses {} bits per value; maximum supported width is 32", w)));
  const uint64_t payload_bits = (len - kBdsHeader) * 8;
  if (payload_bits < unused)
    return err(unpack_error(fmt::format("BDS declares {} unused trailing bits, but its payload contains only {} bits",
                                        unused, payload_bits)));
  const auto needed = common::checked_mul(m, w);
  if (!needed) return err(unpack_error("BDS required packed-bit count overflows"));
  // A constant field reads no payload bits, and encoders pad its BDS to an even length without
  // declaring the pad octet as unused bits; only a field that reads its payload must match the budget.
  if (w != 0 && *needed != payload_bits - unused)
    return err(unpack_error(fmt::format("BDS packed payload has {} usable bits, but {} values x {} bits require {}",
                                        payload_bits - unused, m, w, *needed)));

  const double fe = scale_power(2.0, e);
  const double fd = scale_power(10.0, -static_cast<int>(pds.decimal_scale));

  // m <= n <= kGrib1MaxPoints here, so the one allocation of the result is bounded.
  const uint8_t* payload = b.data() + kBdsHeader;
  const uint64_t payload_bytes = len - kBdsHeader;
  const double constant = r * fd;
  auto packed_value = [&](uint64_t k, double* v) -> std::optional<GribError> {
    if (w == 0) {
      *v = constant;
      return std::nullopt;
    }
    const auto pos = common::checked_mul(k, w);
    if (!pos) return unpack_error("BDS datum bit offset overflows");
    if (*pos + w > payload_bits)
      return unpack_error(fmt::format("BDS datum {} extends beyond the declared packed payload", k));
    const double x = static_cast<double>(extract(payload, payload_bytes, *pos, w));
    *v = (x * fe + r) * fd;
    return std::nullopt;
  };

  if (!bms) {
    std::vector<double> values(m);
    for (uint64_t k = 0; k < m; ++k) {
      if (auto e2 = packed_value(k, &values[k])) return err(std::move(*e2));
    }
    return values;
  }
  std::vector<double> values(n, std::numeric_limits<double>::quiet_NaN());
  uint64_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!bit_set(bms->bits, i) || next >= m) continue;
    if (auto e2 = packed_value(next++, &values[i])) return err(std::move(*e2));
  }
  return values;
}

}  // namespace grib
