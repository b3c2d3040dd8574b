/*
 * Builds a tree of types from the client data, then walks it for the elements while one BitReader
 * moves through the packed stream. parse() reads the tree and adds up packed_bits, nbit_decode()
 * recurses to the leaves and checks output ranges, and decode_atomic() places the bits. All of
 * them share the one reader, so the order in which members are visited is the order in which bits
 * are consumed and must not change.
 */
#include "hdf5/filters/nbit.h"

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5 {

namespace {

using common::saturating_add;
using common::saturating_mul;

Hdf5Error stream_ended() { return filter_error("nbit packed stream ended early"); }

common::Result<void, Hdf5Error> check_range(std::span<uint8_t> output, uint64_t offset, uint32_t size) {
  // The checked sum keeps an offset near the top of 64 bits from wrapping to a small end that
  // would pass the next test. An end equal to the output size is accepted.
  const auto end = common::checked_add(offset, size);
  if (!end) return common::err(filter_error("nbit output size overflowed"));
  if (*end > output.size()) return common::err(filter_error("nbit output range is out of bounds"));
  return {};
}

// Writes through `element` without bounds checks: the caller must have checked the range and the
// byte order, and the parameters must satisfy validate(), or the byte indexes below leave the
// element.
common::Result<void, Hdf5Error> decode_atomic(const NbitTypeDescriptor& t, uint8_t* element, BitReader& reader) {
  const uint32_t p = t.precision;
  const uint32_t o = t.offset;
  const uint32_t width = 8 * t.size;
  uint32_t first;
  uint32_t last;
  // `first` is the byte with the highest significant bit, `last` the one with the lowest. For size
  // 4, precision 12, offset 6, little-endian gives bytes 2 down to 0 and big-endian bytes 1 up to
  // 3. The subtractions of 1 cover a boundary that falls exactly on a byte edge: with p + o = 16
  // the top bit is bit 15, in byte 1 and not 2.
  if (t.byte_order == 0) {
    first = (p + o) / 8 - ((p + o) % 8 == 0 ? 1 : 0);
    last = o / 8;
  } else {
    first = (width - p - o) / 8;
    last = (width - o) / 8 - (o % 8 == 0 ? 1 : 0);
  }
  const unsigned shift = o % 8;
  // All bits lie in one byte, so p is at most 8 here. Precision 3 at offset 2 with stream bits 101
  // gives 10100, or 0x14.
  if (first == last) {
    ASSIGN_OR_RETURN(const uint8_t v, reader.read_bits(p));
    element[first] = static_cast<uint8_t>(v << shift);
    return {};
  }
  // From the byte holding the highest significant bit to the one holding the lowest: downwards in a
  // little-endian value, upwards in a big-endian one.
  const int step = t.byte_order == 0 ? -1 : 1;
  // Bits used in the highest byte, where a remainder of 0 means all eight. Precision 12 at offset
  // 6 reads 18 % 8 = 2 bits here, then 8, then 8 - 6 = 2, which adds up to 12.
  const unsigned top_bits = (p + o) % 8 == 0 ? 8 : (p + o) % 8;
  ASSIGN_OR_RETURN(element[first], reader.read_bits(top_bits));
  // With step -1 the unsigned addition wraps to i - 1. The loop stops short of `last`, which may
  // be only partly filled and needs the shift.
  for (uint32_t i = first + step; i != last; i += step) {
    ASSIGN_OR_RETURN(element[i], reader.read_bits(8));
  }
  ASSIGN_OR_RETURN(const uint8_t low, reader.read_bits(8 - shift));
  element[last] = static_cast<uint8_t>(low << shift);
  return {};
}

}  // namespace

common::Result<uint8_t, Hdf5Error> BitReader::read_bits(unsigned n) {
  if (n >= 9) return common::err(filter_error("nbit attempted to read more than one byte of packed bits"));
  unsigned result = 0;
  while (n > 0) {
    if (index_ >= bytes_.size()) return common::err(stream_ended());
    // Takes what the current byte still has, then goes on in the next. With 3 bits left in 0xB4
    // and 0xC0 following, a read of 5 takes 100, then 11, and returns 10011 = 19, leaving 6 bits
    // unread.
    const unsigned take = n < bits_left_ ? n : bits_left_;
    const unsigned byte = bytes_[index_];
    const unsigned bits = (byte >> (bits_left_ - take)) & ((1u << take) - 1);
    result = (result << take) | bits;
    n -= take;
    bits_left_ -= take;
    if (bits_left_ == 0) {
      ++index_;
      bits_left_ = 8;
    }
  }
  return static_cast<uint8_t>(result);
}

common::Result<uint32_t, Hdf5Error> next_client_value(std::span<const uint32_t> client_data, size_t* position,
                                                      const char* name) {
  if (*position >= client_data.size()) {
    return common::err(Hdf5Error::FilterPipelineError(fmt::format("{} is missing", name)));
  }
  return client_data[(*position)++];
}

common::Result<void, Hdf5Error> NbitTypeDescriptor::validate(uint32_t size, uint32_t precision, uint32_t offset) {
  if (size == 0) return common::err(filter_error("nbit atomic size must be non-zero"));
  const uint64_t width = uint64_t{8} * size;
  if (precision == 0 || precision > width) return common::err(filter_error("nbit atomic precision is invalid"));
  // Added in 64 bits: in 32 bits, precision 8 with offset 4294967295 would wrap to 7 and pass.
  if (uint64_t{precision} + offset > width) {
    return common::err(filter_error("nbit atomic precision and offset exceed the type width"));
  }
  return {};
}

// Recursive descent over a flat list: nested calls share `position`, so each base or member starts
// where the previous descriptor ended. On failure the position stays wherever parsing stopped.
common::Result<std::unique_ptr<NbitTypeDescriptor>, Hdf5Error> NbitTypeDescriptor::parse(
    std::span<const uint32_t> client_data, size_t* position, int depth) {
  if (*position >= client_data.size()) {
    return common::err(filter_error("nbit client data ended while parsing a type descriptor"));
  }
  if (depth >= kMaxNesting) return common::err(filter_error("nbit type descriptor is nested too deeply"));
  const uint32_t code = client_data[(*position)++];
  auto t = std::make_unique<NbitTypeDescriptor>();
  switch (code) {
    case 1: {
      t->kind = Kind::Atomic;
      ASSIGN_OR_RETURN(t->size, next_client_value(client_data, position, "nbit atomic size"));
      // Any value is accepted here; nbit_decode() refuses those above 1 when it reaches the
      // element.
      ASSIGN_OR_RETURN(t->byte_order, next_client_value(client_data, position, "nbit atomic byte order"));
      ASSIGN_OR_RETURN(t->precision, next_client_value(client_data, position, "nbit atomic precision"));
      ASSIGN_OR_RETURN(t->offset, next_client_value(client_data, position, "nbit atomic offset"));
      RETURN_IF_ERROR(validate(t->size, t->precision, t->offset));
      t->packed_bits = t->precision;
      break;
    }
    case 2: {
      t->kind = Kind::Array;
      ASSIGN_OR_RETURN(t->size, next_client_value(client_data, position, "nbit array size"));
      ASSIGN_OR_RETURN(t->base, parse(client_data, position, depth + 1));
      // The zero test has to come first, since the remainder and the division below use the base
      // size. An array of 12 bytes over a 4-byte base of 10 packed bits takes 3 * 10 = 30 bits.
      if (t->base->size == 0 || t->size % t->base->size != 0) {
        return common::err(filter_error("nbit array size is inconsistent with its base type"));
      }
      t->packed_bits = saturating_mul(t->size / t->base->size, t->base->packed_bits);
      break;
    }
    case 3: {
      t->kind = Kind::Compound;
      ASSIGN_OR_RETURN(t->size, next_client_value(client_data, position, "nbit compound size"));
      ASSIGN_OR_RETURN(const uint32_t count, next_client_value(client_data, position, "nbit compound member count"));
      // Each member takes at least two client values, so the count cannot ask for more than the data holds.
      t->members.reserve(std::min<size_t>(count, (client_data.size() - *position) / 2));
      for (uint32_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(const uint32_t member_offset,
                         next_client_value(client_data, position, "nbit compound member offset"));
        ASSIGN_OR_RETURN(auto member, parse(client_data, position, depth + 1));
        // Saturation matters because a sum that wrapped to 0 would make the decoder pass over
        // members that do take bits.
        t->packed_bits = saturating_add(t->packed_bits, member->packed_bits);
        t->members.emplace_back(member_offset, std::move(member));
      }
      break;
    }
    case 4: {
      t->kind = Kind::NoOp;
      ASSIGN_OR_RETURN(t->size, next_client_value(client_data, position, "nbit no-op size"));
      t->packed_bits = uint64_t{8} * t->size;
      break;
    }
    default:
      return common::err(filter_error("nbit encountered an unknown descriptor class"));
  }
  return t;
}

// `offset` is absolute within `output`, and each level adds its own displacement before recursing.
// Only the two leaf kinds write, and each checks its range first.
common::Result<void, Hdf5Error> nbit_decode(const NbitTypeDescriptor& t, std::span<uint8_t> output,
                                            uint64_t offset, BitReader& reader, bool skip_empty) {
  if (skip_empty && t.packed_bits == 0) return {};
  switch (t.kind) {
    case NbitTypeDescriptor::Kind::Array: {
      const uint32_t base_size = t.base->size;
      // Guards the division for a descriptor that was filled in without parse().
      if (base_size == 0 || t.size % base_size != 0) {
        return common::err(filter_error("nbit array size is inconsistent with its base type"));
      }
      const uint32_t n = t.size / base_size;
      for (uint32_t i = 0; i < n; ++i) {
        RETURN_IF_ERROR(nbit_decode(*t.base, output, offset + uint64_t{i} * base_size, reader, skip_empty));
      }
      return {};
    }
    case NbitTypeDescriptor::Kind::Compound: {
      for (const auto& [member_offset, member] : t.members) {
        if (skip_empty && member->packed_bits == 0) continue;
        const auto member_end = common::checked_add(member_offset, member->size);
        if (!member_end || *member_end > UINT32_MAX) {
          return common::err(filter_error("nbit compound member offset overflowed"));
        }
        // Keeps a member inside its own record, where the range check on the whole output would
        // let it reach into the next element: in an 8-byte record, a 4-byte member at offset 6
        // ends at 10 and is refused.
        if (*member_end > t.size) return common::err(filter_error("nbit compound member extends past the record size"));
        RETURN_IF_ERROR(nbit_decode(*member, output, offset + member_offset, reader, skip_empty));
      }
      return {};
    }
    case NbitTypeDescriptor::Kind::NoOp: {
      RETURN_IF_ERROR(check_range(output, offset, t.size));
      // Whole bytes still go through the bit reader, because preceding values may have left the
      // stream in the middle of a byte.
      for (uint32_t i = 0; i < t.size; ++i) {
        ASSIGN_OR_RETURN(output[offset + i], reader.read_bits(8));
      }
      return {};
    }
    case NbitTypeDescriptor::Kind::Atomic: {
      RETURN_IF_ERROR(check_range(output, offset, t.size));
      // decode_atomic() treats every non-zero order as big-endian, so unknown values have to be
      // stopped here.
      if (t.byte_order > 1) return common::err(filter_error("nbit encountered an unknown byte order"));
      return decode_atomic(t, output.data() + offset, reader);
    }
  }
  return {};
}

FilterOutput nbit_filter(std::span<const uint8_t> input, std::span<const uint32_t> client_data,
                         uint64_t chunk_bytes) {
  if (client_data.size() < 3) return common::err(filter_error("nbit filter is missing required client data"));
  if (client_data[0] != client_data.size()) {
    return common::err(filter_error("nbit client data length does not match the encoded parameter count"));
  }
  // A set flag means the values were stored unpacked: the input is returned as it is, before the
  // element count or the descriptor is looked at.
  if (client_data[1] != 0) return common::ByteBuffer(input.begin(), input.end());
  size_t position = 3;
  ASSIGN_OR_RETURN(const auto type, NbitTypeDescriptor::parse(client_data, &position));
  // The descriptor must use up the client data exactly.
  if (position != client_data.size()) {
    return common::err(filter_error("nbit client data contained trailing parameters"));
  }
  const uint64_t count = client_data[2];
  const auto length = common::checked_mul(count, type->size);
  if (!length) return common::err(filter_error("nbit output size overflowed"));
  if (*length > decoded_size_limit(chunk_bytes)) {
    return common::err(filter_error("nbit output size exceeds the chunk size"));
  }
  // The zeros are part of the result: decoding an atomic value writes only the bytes between
  // `first` and `last`, so padding bytes keep this fill.
  common::ByteBuffer out = zeroed_bytes(*length);
  BitReader reader(input);
  // The first element visits every part of the type, so that a malformed part fails as soon as it is met;
  // later elements pass over the parts that take no bits, so the work stays bounded by the stream.
  for (uint64_t i = 0; i < count; ++i) {
    RETURN_IF_ERROR(nbit_decode(*type, out, i * type->size, reader, i > 0));
    // An element that takes no bits writes nothing. A compound of size 0 without members passes
    // the length check with any count, and this ends the loop after one visit instead of billions.
    if (type->packed_bits == 0) break;
  }
  return out;
}

}  // namespace hdf5
