/*
 * Decodes one scale-offset chunk: checks the client values and header, unpacks the bit-packed
 * differences into little-endian integers, then turns them into values in the same buffer.
 * scaleoffset_filter drives the steps in that order, and the byte swap for big-endian types comes
 * last because the steps before it work on little-endian elements. Chunks stored at full width
 * bypass unpacking and restoring. The size and bit-count checks come first, since the bit reader
 * has no bounds of its own.
 */
#include "hdf5/filters/scaleoffset.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/bytes.h"
#include "common/checked.h"

namespace hdf5 {

namespace {

// At most the first 13 of these are read: four for minbits, one for the minimum's width and up to
// eight for the minimum. The rest are skipped.
constexpr size_t kScaleOffsetHeaderBytes = 21;
constexpr size_t kFillValueIndex = 8;

// Most significant bit of each byte first, across element boundaries without realignment. Callers make
// sure the stream holds every bit they ask for.
class PackedBits {
 public:
  explicit PackedBits(const uint8_t* bytes) : p_(bytes) {}

  // n ≤ 64.
  uint64_t read(unsigned n) {
    uint64_t v = 0;
    // Each turn takes what is left of the current byte or what is still wanted, whichever is
    // smaller. With 6 bits used and n = 5, it takes 2 bits, moves to the next byte and takes its
    // top 3.
    while (n > 0) {
      const unsigned avail = 8 - used_;
      const unsigned take = n < avail ? n : avail;
      const unsigned bits = (static_cast<unsigned>(*p_) >> (avail - take)) & ((1u << take) - 1);
      v = (v << take) | bits;
      n -= take;
      used_ += take;
      if (used_ == 8) {
        used_ = 0;
        ++p_;
      }
    }
    return v;
  }

 private:
  const uint8_t* p_;
  // Bits of *p_ already consumed, 0 to 7 between reads; at 8 the pointer moves on.
  unsigned used_ = 0;
};

// The packed value that marks an element holding the fill value: all minbits bits set.
uint64_t fill_code(uint32_t minbits) { return minbits >= 64 ? UINT64_MAX : (uint64_t{1} << minbits) - 1; }

// memcpy because p need not be aligned for T. The bytes land in host order.
template <typename T>
void store_raw(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Size 2 gives 0xFFFF. Eight bytes are a case apart because shifting a 64-bit value by 64 is
// undefined.
uint64_t width_mask(size_t size) { return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1; }

// size must not exceed 8, or the shift would reach 64.
void store_le(uint8_t* p, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

double power_of_ten(int32_t exponent) {
  // Widened before negating, since the smallest int32_t has no positive counterpart in 32 bits.
  uint64_t e = exponent < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(exponent)) : static_cast<uint64_t>(exponent);
  double base = 10.0;
  double result = 1.0;
  // Exponentiation by squaring: for 5 (binary 101) the result picks up 10, then 10^4, giving
  // 100000; an exponent of -5 returns the reciprocal of that.
  while (e != 0) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return exponent < 0 ? 1.0 / result : result;
}

}  // namespace

// Reads indexes 0 to 7 unchecked, so the caller verifies the length first. The result keeps a view
// of client_data, which must outlive it.
ScaleOffsetParams ScaleOffsetParams::from_client_data(std::span<const uint32_t> client_data) {
  ScaleOffsetParams p;
  p.scale_type = client_data[0];
  p.scale_factor = static_cast<int32_t>(client_data[1]);
  p.element_count = client_data[2];
  p.type_class = client_data[3];
  p.element_size = client_data[4];
  p.sign = client_data[5];
  p.byte_order = client_data[6];
  p.fill_defined = client_data[7] != 0;
  p.client_data = client_data;
  return p;
}

common::Result<std::vector<uint8_t>, Hdf5Error> scaleoffset_fill_value(std::span<const uint32_t> client_data,
                                                                        size_t element_size) {
  // The comparison keeps the subtraction from wrapping on short input. The full 20 values leave 12
  // × 4 = 48 bytes for the fill value.
  const size_t available = client_data.size() > kFillValueIndex ? (client_data.size() - kFillValueIndex) * 4 : 0;
  if (element_size > available) return common::err(filter_error("scaleoffset fill value is truncated"));
  std::vector<uint8_t> fill(element_size);
  for (size_t i = 0; i < element_size; ++i) {
    // Byte 5, for example, is bits 8 to 15 of client value 9.
    fill[i] = static_cast<uint8_t>(client_data[kFillValueIndex + i / 4] >> (8 * (i % 4)));
  }
  return fill;
}

void swap_bytes_in_place(std::span<uint8_t> buffer, size_t element_size) {
  if (element_size < 2) return;
  const size_t n = buffer.size() / element_size;
  uint8_t* p = buffer.data();
  switch (element_size) {
    case 2:
      for (size_t i = 0; i < n; ++i) store_raw(p + 2 * i, __builtin_bswap16(common::load_raw<uint16_t>(p + 2 * i)));
      return;
    case 4:
      for (size_t i = 0; i < n; ++i) store_raw(p + 4 * i, __builtin_bswap32(common::load_raw<uint32_t>(p + 4 * i)));
      return;
    case 8:
      for (size_t i = 0; i < n; ++i) store_raw(p + 8 * i, __builtin_bswap64(common::load_raw<uint64_t>(p + 8 * i)));
      return;
    default:
      for (size_t i = 0; i < n; ++i) std::reverse(p + i * element_size, p + (i + 1) * element_size);
  }
}

// minbits must not exceed the element's width in bits, or the subtraction for wide elements would
// wrap; scaleoffset_filter checks this beforehand.
common::Result<void, Hdf5Error> scaleoffset_unpack(std::span<uint8_t> output, size_t element_size,
                                                   uint64_t element_count, std::span<const uint8_t> packed,
                                                   uint32_t minbits) {
  if (element_count == 0) return {};
  // 100 elements of 13 bits need 1300 bits, so 162 bytes are refused and 163 are enough.
  const auto bits = common::checked_mul(element_count, minbits);
  const auto elements_bytes = common::checked_mul(element_count, element_size);
  if (!bits || *bits > uint64_t{8} * packed.size()) {
    return common::err(filter_error("scaleoffset packed stream ended early"));
  }
  if (!elements_bytes || *elements_bytes > output.size()) {
    return common::err(filter_error("scaleoffset output is smaller than the element count"));
  }
  PackedBits in(packed.data());
  uint8_t* out = output.data();
  if (element_size <= 8) {
    for (uint64_t i = 0; i < element_count; ++i, out += element_size) store_le(out, in.read(minbits), element_size);
    return {};
  }
  // Wider elements: the value's top byte gets the odd bits, every lower byte a whole byte of the stream.
  const uint64_t width = uint64_t{8} * element_size;
  // For 16-byte elements and minbits 13, 115 bits are unused: top is 15 - 14 = 1 and top_bits is 8
  // - 3 = 5, so byte 1 gets 5 bits and byte 0 gets 8. Bytes above top are not written, so the
  // buffer must arrive zeroed.
  const uint64_t top = element_size - 1 - (width - minbits) / 8;
  const unsigned top_bits = 8 - static_cast<unsigned>((width - minbits) % 8);
  for (uint64_t i = 0; i < element_count; ++i, out += element_size) {
    out[top] = static_cast<uint8_t>(in.read(top_bits));
    for (uint64_t j = top; j-- > 0;) out[j] = static_cast<uint8_t>(in.read(8));
  }
  return {};
}

common::Result<void, Hdf5Error> scaleoffset_restore_integers(std::span<uint8_t> buffer, const ScaleOffsetParams& params,
                                                             uint32_t minbits, uint64_t minimum) {
  const size_t size = params.element_size;
  std::vector<uint8_t> fill;
  if (params.fill_defined) {
    ASSIGN_OR_RETURN(fill, scaleoffset_fill_value(params.client_data, size));
  }
  if (params.sign > 1) return common::err(filter_error("scaleoffset integer sign code is not supported"));
  if (size != 1 && size != 2 && size != 4 && size != 8) {
    return common::err(filter_error("scaleoffset integer decode only supports 1-, 2-, 4-, and 8-byte values"));
  }
  // Sign-extending the minimum (signed data) or truncating it (unsigned) leaves the same low bits, and the
  // sum is taken modulo the element width either way.
  const uint64_t mask = width_mask(size);
  // With minbits 3 and a minimum of 10, a packed 5 becomes 15 and a packed 7 becomes the fill
  // value. With minbits 0 the code is 0, so a zeroed buffer turns wholly into the fill value if
  // one is defined, and into the minimum otherwise.
  const uint64_t code = fill_code(minbits);
  const size_t n = buffer.size() / size;
  uint8_t* p = buffer.data();
  for (size_t i = 0; i < n; ++i, p += size) {
    const uint64_t v = common::load_le_n(p, static_cast<unsigned>(size));
    if (params.fill_defined && v == code) {
      std::memcpy(p, fill.data(), size);
    } else {
      store_le(p, (v + minimum) & mask, size);
    }
  }
  return {};
}

common::Result<void, Hdf5Error> scaleoffset_restore_floats(std::span<uint8_t> buffer, const ScaleOffsetParams& params,
                                                           uint32_t minbits, uint64_t minimum) {
  if (params.scale_type == 1) return common::err(Hdf5Error::UnsupportedFilter("scaleoffset float E-scale"));
  // With a factor of 2 the scale is 100, so a packed 123 and a minimum of 1.5 give 1.23 + 1.5 =
  // 2.73.
  const double scale = power_of_ten(params.scale_factor);
  const size_t size = params.element_size;
  std::vector<uint8_t> fill;
  if (params.fill_defined) {
    ASSIGN_OR_RETURN(fill, scaleoffset_fill_value(params.client_data, size));
  }
  const uint64_t code = fill_code(minbits);
  uint8_t* p = buffer.data();
  if (size == 4) {
    // For 4-byte data the low 32 bits of the minimum are the float's bit pattern, not an integer
    // to convert.
    const float min = std::bit_cast<float>(static_cast<uint32_t>(minimum));
    const size_t n = buffer.size() / 4;
    for (size_t i = 0; i < n; ++i, p += 4) {
      const int32_t v = static_cast<int32_t>(common::load_le32(p));
      // Back through uint32_t, so that a value with its top bit set is not sign-extended before
      // the comparison.
      if (params.fill_defined && uint64_t{static_cast<uint32_t>(v)} == code) {
        std::memcpy(p, fill.data(), 4);
      } else {
        // The division is done in double and narrowed before the minimum is added in float;
        // another order could round differently.
        const float r = static_cast<float>(static_cast<double>(v) / scale) + min;
        store_raw(p, r);
      }
    }
    return {};
  }
  if (size == 8) {
    const double min = std::bit_cast<double>(minimum);
    const size_t n = buffer.size() / 8;
    for (size_t i = 0; i < n; ++i, p += 8) {
      const int64_t v = static_cast<int64_t>(common::load_le64(p));
      if (params.fill_defined && static_cast<uint64_t>(v) == code) {
        std::memcpy(p, fill.data(), 8);
      } else {
        const double r = static_cast<double>(v) / scale + min;
        store_raw(p, r);
      }
    }
    return {};
  }
  return common::err(filter_error("scaleoffset floating-point decode only supports 4-byte and 8-byte values"));
}

FilterOutput scaleoffset_filter(std::span<const uint8_t> input, std::span<const uint32_t> client_data,
                                uint64_t chunk_bytes) {
  // Must precede from_client_data, which indexes the values without checking.
  if (client_data.size() != ScaleOffsetParams::kClientValues) {
    return common::err(filter_error("scaleoffset client data length does not match the required parameter count"));
  }
  const ScaleOffsetParams params = ScaleOffsetParams::from_client_data(client_data);
  const uint64_t width = uint64_t{8} * params.element_size;
  if (params.type_class == 1 && params.scale_type == 1) {
    return common::err(Hdf5Error::UnsupportedFilter("scaleoffset float E-scale"));
  }
  // The writer asked for every bit of the type: it stored the chunk as it was.
  if (params.scale_type != 0 && static_cast<int64_t>(params.scale_factor) == static_cast<int64_t>(width)) {
    // No header is parsed and no bytes are swapped on this path.
    return common::ByteBuffer(input.begin(), input.end());
  }
  if (params.type_class == 0) {
    if (params.scale_type != 2) return common::err(filter_error("scaleoffset integer filter has an invalid scale type"));
  } else if (params.type_class == 1) {
    if (params.scale_type != 0) return common::err(filter_error("scaleoffset float filter has an invalid scale type"));
  } else {
    return common::err(filter_error("scaleoffset datatype class is not supported"));
  }
  if (input.size() < kScaleOffsetHeaderBytes) return common::err(filter_error("scaleoffset payload is shorter than the filter header"));
  const uint32_t minbits = common::load_le32(input.data());
  if (minbits > width) return common::err(filter_error("scaleoffset header encodes more bits than the datatype can hold"));
  // Capped at 8, the most a uint64_t holds, which also keeps the read inside the header.
  const unsigned min_width = std::min<unsigned>(input[4], 8);
  const uint64_t minimum = common::load_le_n(input.data() + 5, min_width);

  // Two 32-bit factors cannot overflow 64 bits. The limit is tested before anything of this size
  // is allocated.
  const uint64_t length = uint64_t{params.element_count} * params.element_size;
  if (length > decoded_size_limit(chunk_bytes)) {
    return common::err(filter_error("scaleoffset output size exceeds the chunk size"));
  }
  const std::span<const uint8_t> payload = input.subspan(kScaleOffsetHeaderBytes);
  // Values kept at full width are plain elements: no minimum is added and no fill code is looked
  // for.
  if (minbits == width) {
    if (payload.size() < length) return common::err(filter_error("scaleoffset payload is shorter than the expected output"));
    common::ByteBuffer out(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(length));
    if (params.byte_order != 0) swap_bytes_in_place(out, params.element_size);
    return out;
  }
  // Zeros matter: with minbits 0 nothing is unpacked and every difference must read as 0.
  common::ByteBuffer out = zeroed_bytes(length);
  if (minbits != 0) {
    RETURN_IF_ERROR(scaleoffset_unpack(out, params.element_size, params.element_count, payload, minbits));
  }
  if (params.type_class == 0) {
    RETURN_IF_ERROR(scaleoffset_restore_integers(out, params, minbits, minimum));
  } else {
    RETURN_IF_ERROR(scaleoffset_restore_floats(out, params, minbits, minimum));
  }
  // Fill values were copied in little-endian order too, so they are swapped along with the rest.
  if (params.byte_order != 0) swap_bytes_in_place(out, params.element_size);
  return out;
}

}  // namespace hdf5
