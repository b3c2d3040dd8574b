// The packing templates of fixed-width values: 5.0 simple, 5.4 IEEE, 5.50 spectral simple, 5.61
// logarithmic and 5.200 run length.
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "common/bytes.h"
#include "grib/bit_unpack.h"
#include "grib/grib2/bit_reader.h"
#include "grib/grib2/packing.h"

namespace grib::detail {
namespace {

// `count` fields of `width` bits (1 to 63) from the start of the payload, scaled, into out[0, count).
// Fields of one or two octets are scaled straight from the payload; others up to 32 bits go through a
// small integer block that the scaling then reads four at a time. The scaled values are the same,
// operation by operation, as Scaling::apply gives one at a time.
void simple_values_into(Bytes payload, unsigned width, uint64_t count, const Scaling& s, double* out) {
  // A field wider than 32 bits does not fit the uint32_t blocks used below, so each one arrives as
  // a 64-bit integer and is scaled on its own.
  if (width > 32) {
    unpack_bits(payload.data(), payload.size(), 0, width, count,
                [&](uint64_t v) { *out++ = s.apply(static_cast<double>(v)); });
    return;
  }
  if (width == 8 || width == 16) {
    scale_octets(payload.data(), static_cast<size_t>(count), width / 8, s, out);
    return;
  }
  constexpr uint64_t kBlock = 1024;
  uint32_t ints[kBlock];
  for (uint64_t done = 0; done < count; done += kBlock) {
    const uint64_t n = std::min(kBlock, count - done);
    // Each block finds its fields by absolute bit offset, so nothing carries over between blocks.
    // With 12-bit fields the second block starts at bit 1024 * 12 = 12288, octet 1536. A count of
    // 2500 runs as blocks of 1024, 1024 and 452.
    unpack_bits_u32(payload.data(), payload.size(), done * width, width, n, ints);
    scale_u32(ints, static_cast<size_t>(n), width, s, out + done);
  }
}

// The same values, operation by operation, handed on a block at a time.
void simple_values_to(Bytes payload, unsigned width, uint64_t count, const Scaling& s, SinkOut& out) {
  if (width > 32) {
    unpack_bits(payload.data(), payload.size(), 0, width, count,
                [&](uint64_t v) { out.put(s.apply(static_cast<double>(v))); });
    return;
  }
  uint32_t ints[kGroupBlock];
  for (uint64_t done = 0; done < count; done += kGroupBlock) {
    const uint64_t n = std::min(kGroupBlock, count - done);
    if (width == 8 || width == 16) {
      // Whole-octet fields can be addressed by byte: at width 16, value `done` starts 2 * done
      // octets into the payload.
      scale_octets(payload.data() + done * (width / 8), static_cast<size_t>(n), width / 8, s, out.room(n));
    } else {
      unpack_bits_u32(payload.data(), payload.size(), done * width, width, n, ints);
      scale_u32(ints, static_cast<size_t>(n), width, s, out.room(n));
    }
  }
}

// Template 5.0: the payload holds exactly the declared values (a width of 0 leaves it empty).
common::Result<void, std::string> check_simple(const Grib2DataRepresentation& k, Bytes payload) {
  // Rounded up to whole octets: 3 values of 12 bits are 36 bits and need (36 + 7) / 8 = 5 octets.
  // Widening the count first makes the product 64-bit.
  const uint64_t expected = (uint64_t{k.number_of_values} * k.bits_per_value + 7) / 8;
  if (payload.size() != expected) {
    return common::err(fmt::format("simple-packed Section 7 has {} bytes; Section 5 requires {}", payload.size(), expected));
  }
  if (k.bits_per_value >= 64) {
    return common::err(
        fmt::format("simple packing bits_per_value {} exceeds the signed 63-bit decoder limit", k.bits_per_value));
  }
  return {};
}


}  // namespace

// Both checks must pass before `out` is touched, since simple_values_into does no size or width
// checking of its own.
Count simple_into(const PackedField& f, std::vector<double>& out) {
  const auto& k = f.packing;
  RETURN_IF_ERROR(check_simple(k, f.payload));
  // No bits: the constant-field rule after decoding gives every value.
  if (k.bits_per_value == 0) return uint64_t{0};
  // simple_values_into writes through a bare pointer, so the buffer must hold every value before
  // data() is taken.
  grow_to(out, k.number_of_values);
  simple_values_into(f.payload, k.bits_per_value, k.number_of_values, scaling_of(k), out.data());
  return uint64_t{k.number_of_values};
}

// A field that fails the checks is left to the whole-field decoding, which reports it.
bool simple_takes_blocks(const PackedField& f) { return check_simple(f.packing, f.payload).ok(); }

// There is no branch for a width of 0 here: unpack_blocks turns such fields away first, and
// simple_values_to needs a width of 1 to 63.
Count simple_to(const PackedField& f, SinkOut& out) {
  const auto& k = f.packing;
  RETURN_IF_ERROR(check_simple(k, f.payload));
  simple_values_to(f.payload, k.bits_per_value, k.number_of_values, scaling_of(k), out);
  return uint64_t{k.number_of_values};
}

Count ieee_into(const PackedField& f, std::vector<double>& out) {
  const Bytes payload = f.payload;
  const Grib2DataRepresentation& p = f.packing;
  const unsigned width = p.bits_per_value;
  // The size is tested only for the two supported widths; another width is either reported below
  // or, with an empty payload, yields no values. Ten 32-bit values need 40 octets, and unlike
  // template 5.0 a longer payload is accepted.
  if (width == 32 || width == 64) {
    const uint64_t needed = uint64_t{p.number_of_values} * (width / 8);
    if (payload.size() < needed) {
      return common::err(fmt::format("IEEE-packed Section 7 has {} bytes; Section 5 declares {} values needing {}",
                                     payload.size(), p.number_of_values, needed));
    }
  }
  // A constant field with width 0 and no payload leaves here with 0 values, and unpack_into then
  // fills it with the reference value.
  if (payload.empty()) return uint64_t{0};
  if (width != 32 && width != 64) {
    return common::err(fmt::format("IEEE float packing: unsupported bits_per_value={} (expected 32 or 64)", width));
  }
  const size_t count = std::min<size_t>(payload.size() / (width / 8), p.number_of_values);
  grow_to(out, count);
  if (width == 64) {
    // The octets are big-endian IEEE numbers already, so only their order is converted and no
    // scaling is applied.
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<double>(common::load_be64(payload.data() + 8 * i));
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(common::load_be32(payload.data() + 4 * i));
  }
  return uint64_t{count};
}

Count spectral_simple_into(const PackedField& f, std::vector<double>& out) {
  return copy_into(unpack_spectral_simple(f.payload, f.packing), out);
}

Count log_simple_into(const PackedField& f, std::vector<double>& out) {
  return copy_into(unpack_log_simple(f.payload, f.packing), out);
}

// Run length is the one template here whose decoder needs the grid's point count, because it sizes
// its output by it.
Count run_length_into(const PackedField& f, std::vector<double>& out) {
  return copy_into(unpack_run_length(f.payload, f.packing, f.points), out);
}

// The factors are 2^binary_scale and 10^-decimal_scale: scales of -2 and 1 give 0.25 and 0.1.
Scaling scaling_of(const Grib2DataRepresentation& p) {
  return Scaling{static_cast<double>(p.reference_value), std::ldexp(1.0, p.binary_scale),
                 std::pow(10.0, -static_cast<double>(p.decimal_scale))};
}

Decoded unpack_simple(Bytes payload, const Grib2DataRepresentation& p) {
  const unsigned width = p.bits_per_value;
  if (width == 0) {
    if (payload.empty()) return std::vector<double>{};
    // Returning one value lets unpack_log_simple transform it before unpack_into repeats it over
    // the field.
    return std::vector<double>{static_cast<double>(p.reference_value)};
  }
  if (width >= 64) {
    return common::err(fmt::format("simple packing bits_per_value {} exceeds the signed 63-bit decoder limit", width));
  }
  // The count comes from the payload's size, not the declared one: 6 octets at width 12 give 48 /
  // 12 = 4 values.
  const uint64_t count = static_cast<uint64_t>(payload.size()) * 8 / width;
  std::vector<double> out(static_cast<size_t>(count));
  simple_values_into(payload, width, count, scaling_of(p), out.data());
  return out;
}

namespace {
}  // namespace

Decoded unpack_spectral_simple(Bytes payload, const Grib2DataRepresentation& p) {
  if (payload.size() <= 3) return std::vector<double>{};
  std::vector<double> out{first_spectral_coefficient(payload)};
  const unsigned width = p.bits_per_value;
  // Leaving here on a width of 0 also keeps it out of the division below.
  if (payload.size() == 4 || width == 0) return out;
  const Bytes rest = payload.subspan(4);
  const uint64_t count = static_cast<uint64_t>(rest.size()) * 8 / width;
  if (count > 0 && width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
  out.reserve(static_cast<size_t>(count) + 1);
  const Scaling s = scaling_of(p);
  GribBitReader r(rest);
  // take() needs no check per read: the count was rounded down, so the fields fit in `rest`. Ten
  // octets at width 16 leave 6 after the first coefficient, giving 3 more values.
  for (uint64_t i = 0; i < count; ++i) out.push_back(s.apply(static_cast<double>(r.take(width))));
  return out;
}

Decoded unpack_log_simple(Bytes payload, const Grib2DataRepresentation& p) {
  ASSIGN_OR_RETURN(std::vector<double> v, unpack_simple(payload, p));
  // The encoder packed Y = ln(X + B); the value is exp(Y) - B.
  const double b = p.preprocessing_parameter;
  for (double& x : v) x = std::exp(x) - b;
  return v;
}

Decoded unpack_run_length(Bytes payload, const Grib2DataRepresentation& p, uint64_t points) {
  const double r = p.reference_value;
  if (payload.empty()) return std::vector<double>(points, 0.0);
  const unsigned width = p.bits_per_value;
  if (width == 0) return std::vector<double>(points, r);
  if (width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
  const double binary = std::pow(2.0, static_cast<int>(p.binary_scale));
  const double decimal = std::pow(10.0, -static_cast<int>(p.decimal_scale));
  std::vector<double> out;
  out.reserve(points);
  GribBitReader reader(payload);
  // The stream is read as pairs of a value and its repeat count, each `width` bits. A pair starts
  // only if both halves remain, so leftover bits shorter than a pair are ignored.
  while (reader.remaining() >= 2ull * width && out.size() < points) {
    const uint64_t v = reader.take(width);
    uint64_t n = reader.take(width);
    // A count of 0 still stands for one value, so every pair adds at least one.
    if (n == 0) n = 1;
    // The run is cut at the point count, which bounds the memory a large count can claim: with 95
    // of 100 points filled, a run of 20 adds 5.
    const uint64_t copies = std::min<uint64_t>(n, points - out.size());
    const double value = static_cast<double>(v) * binary * decimal + r;
    out.insert(out.end(), copies, value);
  }
  // Points the pairs did not reach take the reference value, so the result has exactly `points`
  // entries.
  out.resize(points, r);
  return out;
}

}  // namespace grib::detail
