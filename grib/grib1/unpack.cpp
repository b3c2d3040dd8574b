#include "grib/grib1/unpack.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "grib/bit_unpack.h"
#include "grib/bitmap.h"
#include "grib/grib1/parser.h"
#include "grib/scaling.h"
#include "grib/value_sink.h"

namespace grib {

using namespace detail;

namespace {

using common::err;

constexpr uint64_t kBdsHeaderLength = 11;
constexpr unsigned kMaxWidth = 32;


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

// The next set flag of a bitmap, most significant bit first, found a 64-bit word at a time; flags past the
// bitmap's last octet read as clear.
class PresentFlags {
 public:
  explicit PresentFlags(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The index of the next set flag; the caller asks only for flags it has counted.
  uint64_t next() {
    while (word_ == 0) {
      base_ += 64;
      word_ = load(base_);
    }
    const unsigned k = static_cast<unsigned>(std::countl_zero(word_));
    word_ &= ~(uint64_t{1} << (63 - k));
    return base_ + k;
  }

 private:
  uint64_t load(uint64_t first) const {
    const uint64_t at = first >> 3;
    if (at + 8 <= bytes_.size()) return common::load_be64(bytes_.data() + at);
    uint64_t w = 0;
    for (uint64_t k = 0; at + k < bytes_.size() && k < 8; ++k) w |= uint64_t{bytes_[at + k]} << (56 - 8 * k);
    return w;
  }

  std::span<const uint8_t> bytes_;
  uint64_t base_ = 0;
  uint64_t word_ = load(0);
};

// The values unpacked and scaled a block at a time: `count` fields of `width` bits (1 to 32) from the start
// of the payload. Values [first, first + n) are scaled to where(first), room for n, and handed to
// done(values, n).
constexpr uint64_t kBlock = 1024;
template <typename Where, typename Done>
void scaled_values(const uint8_t* payload, size_t size, unsigned width, uint64_t count, const Scaling& s,
                   Where&& where, Done&& done) {
  uint32_t ints[kBlock];
  for (uint64_t first = 0; first < count; first += kBlock) {
    const uint64_t n = std::min(kBlock, count - first);
    unpack_bits_u32(payload, size, first * width, width, n, ints);
    double* into = where(first);
    scale_u32(ints, static_cast<size_t>(n), width, s, into);
    done(into, n);
  }
}

}  // namespace

common::Result<uint64_t, GribError> detail::grib1_bounded_point_count(const Grib1Grid& grid) {
  const uint64_t n = grid.point_count();
  if (n > kGrib1MaxPoints)
    return err(unpack_error(fmt::format("GRIB1 grid declares {} points; at most {} points per message are supported", n,
                                        kGrib1MaxPoints)));
  return n;
}

namespace {

// What the checks of a BDS establish about its simple packing.
struct SimpleLayout {
  uint64_t n = 0;  // grid points
  uint64_t m = 0;  // packed values
  unsigned w = 0;  // bits per value
  Scaling scaling{};
  std::span<const uint8_t> flags;  // the bitmap, if any
  const uint8_t* payload = nullptr;
  size_t payload_bytes = 0;
};

common::Result<SimpleLayout, GribError> simple_layout(const Grib1MessageView& msg) {
  if (!msg.gds) return err(unpack_error("Cannot unpack values: no Grid Description Section (GDS) present"));
  ASSIGN_OR_RETURN(const uint64_t n, grib1_bounded_point_count(msg.gds->grid));
  // A bitmap shorter than the grid leaves the points beyond it absent.
  const std::span<const uint8_t> flags = msg.bms ? msg.bms->bits : std::span<const uint8_t>();
  const uint64_t m = msg.bms ? count_present(flags, std::min<uint64_t>(n, uint64_t{flags.size()} * 8)) : n;

  const std::span<const uint8_t> b = msg.bds.raw;
  const uint64_t len = b.size();
  if (len <= 10) return err(unpack_error("BDS too short: need at least 11 bytes"));
  const uint64_t declared = (uint64_t{b[0]} << 16) | (uint64_t{b[1]} << 8) | b[2];
  if (declared != len) return err(unpack_error(fmt::format("BDS declares {} bytes but decoder received {}", declared, len)));
  const uint8_t bds_flags = b[3];
  if (bds_flags & 0x80) return err(unpack_error("Spherical harmonic data representation not supported"));
  if (bds_flags >= 0x40) return err(unpack_error("Complex/second-order packing not supported"));
  if (bds_flags & 0x10) return err(unpack_error("BDS additional-flags layout is not supported by the simple-packing decoder"));
  const uint64_t unused = bds_flags & 0x0F;
  const int magnitude = ((b[4] & 0x7F) << 8) | b[5];
  const int e = (b[4] & 0x80) ? -magnitude : magnitude;
  const double r = ibm_float(b.data() + 6);
  const unsigned w = b[10];
  if (w > kMaxWidth)
    return err(unpack_error(
        fmt::format("BDS simple packing uses {} bits per value; maximum supported width is 32", w)));
  const uint64_t payload_bits = (len - kBdsHeaderLength) * 8;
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

  // (X x 2^E + R) x 10^-D, the operations of the GRIB2 scaling in the same order.
  SimpleLayout layout;
  layout.n = n;
  layout.m = m;
  layout.w = w;
  layout.scaling = Scaling{r, scale_power(2.0, e), scale_power(10.0, -static_cast<int>(msg.pds.decimal_scale))};
  layout.flags = flags;
  layout.payload = b.data() + kBdsHeaderLength;
  layout.payload_bytes = static_cast<size_t>(len - kBdsHeaderLength);
  return layout;
}

}  // namespace

common::Result<void, GribError> unpack_grib1(const Grib1MessageView& msg, std::vector<double>& out) {
  ASSIGN_OR_RETURN(const SimpleLayout layout, simple_layout(msg));
  const uint64_t n = layout.n, m = layout.m;
  const unsigned w = layout.w;
  const Scaling& scaling = layout.scaling;
  const std::span<const uint8_t> flags = layout.flags;
  const uint8_t* payload = layout.payload;
  const size_t payload_bytes = layout.payload_bytes;
  const double constant = scaling.reference * scaling.decimal;

  // m <= n <= kGrib1MaxPoints here, so growing the buffer is bounded; its storage is kept from field to field.
  out.resize(static_cast<size_t>(n));
  double* o = out.data();
  if (!msg.bms) {
    if (w == 0) {
      std::fill_n(o, n, constant);
    } else {
      // m x w = payload_bits - unused, so every value lies inside the payload.
      scaled_values(
          payload, payload_bytes, w, m, scaling, [&](uint64_t first) { return o + first; },
          [](const double*, uint64_t) {});
    }
    return {};
  }
  // Each packed value goes to the next present point, the points skipped on the way marked absent.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  PresentFlags present(flags);
  uint64_t filled = 0;
  const auto place = [&](double v) {
    const uint64_t i = present.next();
    std::fill(o + filled, o + i, kNaN);
    o[i] = v;
    filled = i + 1;
  };
  if (w == 0) {
    for (uint64_t k = 0; k < m; ++k) place(constant);
  } else {
    double block[kBlock];
    scaled_values(
        payload, payload_bytes, w, m, scaling, [&](uint64_t) { return block; },
        [&](const double* v, uint64_t count) {
          for (uint64_t k = 0; k < count; ++k) place(v[k]);
        });
  }
  std::fill(o + filled, o + n, kNaN);
  return {};
}

common::Result<bool, GribError> unpack_grib1_blocks(const Grib1MessageView& msg, ValueSink& sink) {
  ASSIGN_OR_RETURN(const SimpleLayout layout, simple_layout(msg));
  if (msg.bms || layout.w == 0) return false;
  double block[kBlock];
  scaled_values(
      layout.payload, layout.payload_bytes, layout.w, layout.m, layout.scaling, [&](uint64_t) { return block; },
      [&](const double* v, uint64_t count) { sink.take(v, static_cast<size_t>(count)); });
  return true;
}

common::Result<std::vector<double>, GribError> Grib1Message::unpack() const {
  std::vector<double> values;
  RETURN_IF_ERROR(unpack_grib1(view(), values));
  return values;
}

}  // namespace grib
