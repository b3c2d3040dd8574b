#include "grib/grib2/unpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "grib/grib2/bit_reader.h"
#include "grib/bit_unpack.h"
#include "grib/grib2/ccsds.h"

namespace grib::grib2 {
namespace {

using Bytes = std::span<const uint8_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string truncated_text(unsigned n, uint64_t left) {
  return fmt::format("truncated packed payload: requested {} bits with {} remaining", n, left);
}

// Proves that `count` fields of `width` bits fit from bit `pos` of a payload of `total` bits, and returns
// the bit after them; on failure the text is the one the bit reader gives at the first read that fails.
common::Result<uint64_t, std::string> array_end(uint64_t pos, uint64_t count, uint64_t width, uint64_t total) {
  if (count == 0 || width == 0) return pos;
  if (width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
  const uint64_t left = pos >= total ? 0 : total - pos;
  const uint64_t fit = left / width;
  if (fit < count) return common::err(truncated_text(width, left - fit * width));
  return pos + count * width;
}

uint64_t align8(uint64_t bit) { return (bit + 7) & ~uint64_t{7}; }

// A group's width: its packed field plus the width reference, in 128 bits so that neither wraps.
unsigned __int128 group_width(uint64_t packed, const Grib2DataRepresentation& p) {
  return static_cast<unsigned __int128>(packed) + p.group_width_reference;
}

// A group's length: its packed field scaled by the increment plus the length reference; nothing when the
// sum does not fit 64 bits (a length no value count can match).
std::optional<uint64_t> group_length(uint64_t packed, const Grib2DataRepresentation& p) {
  const auto scaled = common::checked_mul(packed, uint64_t{p.group_length_increment});
  if (!scaled) return std::nullopt;
  return common::checked_add(*scaled, uint64_t{p.group_length_reference});
}

// Reads one unsigned field at an absolute bit position; the caller has proved that it fits.
class BitCursor {
 public:
  BitCursor(Bytes bytes, uint64_t bit) : r_(bytes) { r_.seek(bit); }
  uint64_t take(unsigned n) { return r_.take(n); }

 private:
  GribBitReader r_;
};

struct MissingMarkers {
  bool primary = false;
  bool secondary = false;
  uint64_t primary_value = 0;
  uint64_t secondary_value = 0;
  bool is_missing(uint64_t v) const { return (primary && v == primary_value) || (secondary && v == secondary_value); }
};

MissingMarkers markers_for(uint8_t management, unsigned width) {
  MissingMarkers m;
  if (management == 0 || width == 0 || width > 64) return m;
  const uint64_t all_ones = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  m.primary = true;
  m.primary_value = all_ones;
  if (management == 2) {
    m.secondary = true;
    m.secondary_value = all_ones - 1;
  }
  return m;
}

common::Result<void, std::string> check_missing_management(const Grib2DataRepresentation& p) {
  if (p.missing_value_management > 2) {
    return common::err(fmt::format(
        "complex packing missing-value management {} is reserved in Code Table 5.5; refusing rather than decoding "
        "as data the bit patterns it reserves as missing-value markers",
        p.missing_value_management));
  }
  return {};
}

// The group layout of templates 5.2 and 5.3 from bit `start` of the payload: the three per-group arrays
// and the packed values, each array octet-aligned. Nothing is allocated per group: the arrays are read in
// place by cursors once their bit budget is proved.
struct GroupLayout {
  uint64_t refs = 0, widths = 0, lengths = 0, values = 0;
};

common::Result<GroupLayout, std::string> locate_groups(Bytes payload, uint64_t start,
                                                       const Grib2DataRepresentation& p, const char* sum_text) {
  const uint64_t total = static_cast<uint64_t>(payload.size()) * 8;
  const uint64_t ng = p.number_of_groups;
  // Group widths and lengths may take 0 bits each, so a count of up to 2^32 groups costs no payload at all
  // and its walk minutes of time. Every value belongs to one group and an empty group carries nothing, so
  // no real field has more groups than values.
  if (ng > p.number_of_values) {
    return common::err(fmt::format("complex packing declares {} groups for {} values", ng, p.number_of_values));
  }
  GroupLayout g;
  g.refs = start;
  ASSIGN_OR_RETURN(uint64_t end, array_end(g.refs, ng, p.bits_per_value, total));
  g.widths = align8(end);
  ASSIGN_OR_RETURN(end, array_end(g.widths, ng, p.group_width_bits, total));
  g.lengths = align8(end);
  ASSIGN_OR_RETURN(end, array_end(g.lengths, ng, p.group_length_bits, total));
  g.values = align8(end);

  // Group lengths in unsigned 64-bit arithmetic; a sum that overflows cannot match any count.
  uint64_t sum = 0;
  bool overflow = false;
  BitCursor len_cur(payload, g.lengths);
  for (uint64_t i = 0; i < ng; ++i) {
    std::optional<uint64_t> len = group_length(len_cur.take(p.group_length_bits), p);
    if (i + 1 == ng) len = p.last_group_length;
    if (!len) {
      overflow = true;
      sum = ~uint64_t{0};
      continue;
    }
    const auto s = common::checked_add(sum, *len);
    if (!s) overflow = true;
    sum = s.value_or(~uint64_t{0});
  }
  if (overflow || sum != p.number_of_values) {
    return common::err(fmt::format(fmt::runtime(sum_text), sum, p.number_of_values));
  }
  if (p.missing_value_management != 0 && p.bits_per_value == 0) {
    BitCursor w_cur(payload, g.widths);
    for (uint64_t i = 0; i < ng; ++i) {
      if (group_width(w_cur.take(p.group_width_bits), p) == 0) {
        return common::err(fmt::format(
            "complex packing declares missing-value management {} with bits_per_value 0 for a zero-width group, "
            "which reserves the only representable group reference as the missing-value marker; refusing rather "
            "than publishing a group that is either wholly missing or wholly marker",
            p.missing_value_management));
      }
    }
  }
  return g;
}

constexpr uint64_t kGroupBlock = 1024;

// Walks every value of every group in order, calling visit(packed, reference, missing).
template <typename Visit>
common::Result<void, std::string> walk_groups(Bytes payload, const GroupLayout& g, const Grib2DataRepresentation& p,
                                              Visit&& visit) {
  const uint64_t total = static_cast<uint64_t>(payload.size()) * 8;
  const uint64_t ng = p.number_of_groups;
  const MissingMarkers ref_markers = markers_for(p.missing_value_management, p.bits_per_value);
  BitCursor ref_cur(payload, g.refs), w_cur(payload, g.widths), len_cur(payload, g.lengths);
  uint64_t pos = g.values;
  for (uint64_t i = 0; i < ng; ++i) {
    const uint64_t ref = ref_cur.take(p.bits_per_value);
    const unsigned __int128 width = group_width(w_cur.take(p.group_width_bits), p);
    // The lengths were summed without overflow by locate_groups, so none of them wraps here.
    uint64_t len = len_cur.take(p.group_length_bits) * p.group_length_increment + p.group_length_reference;
    if (i + 1 == ng) len = p.last_group_length;
    if (len == 0) continue;
    if (width == 0) {
      const bool missing = ref_markers.is_missing(ref);
      for (uint64_t k = 0; k < len; ++k) visit(uint64_t{0}, ref, missing);
      continue;
    }
    // A width field of up to 64 bits plus its reference: anything beyond the 64 bits a value can hold is
    // refused with the reader's own text before it is narrowed.
    if (width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
    const unsigned w = static_cast<unsigned>(width);
    ASSIGN_OR_RETURN(const uint64_t end, array_end(pos, len, w, total));
    const MissingMarkers mk = markers_for(p.missing_value_management, w);
    if (!mk.primary && w <= 32) {
      // The group's fields a block at a time through the per-width unpacker.
      uint32_t ints[kGroupBlock];
      for (uint64_t done = 0; done < len; done += kGroupBlock) {
        const uint64_t n = std::min(kGroupBlock, len - done);
        unpack_bits_u32(payload.data(), payload.size(), pos + done * w, w, n, ints);
        for (uint64_t k = 0; k < n; ++k) visit(uint64_t{ints[k]}, ref, false);
      }
    } else if (!mk.primary) {
      unpack_bits(payload.data(), payload.size(), pos, w, len, [&](uint64_t bits) { visit(bits, ref, false); });
    } else {
      unpack_bits(payload.data(), payload.size(), pos, w, len,
                  [&](uint64_t bits) { visit(bits, ref, mk.is_missing(bits)); });
    }
    pos = end;
  }
  return {};
}

// Grows `out` to at least n values; never shrinks it, so that a reused buffer keeps its touched pages.
void grow_to(std::vector<double>& out, uint64_t n) {
  if (out.size() < n) out.resize(static_cast<size_t>(n));
}

using Count = common::Result<uint64_t, std::string>;

// Where the complex-packing decoders put their values, in order. begin(n) comes once the decoder's own
// checks have passed, before the first value: a forged count costs no memory before it is refused.
// Straight into the caller's buffer:
class BufferOut {
 public:
  explicit BufferOut(std::vector<double>& out) : out_(out) {}
  void begin(uint64_t n) {
    grow_to(out_, n);
    o_ = out_.data();
  }
  void put(double v) { *o_++ = v; }
  void fill(uint64_t n, double v) { o_ = std::fill_n(o_, n, v); }
  // Room for the next n values (n <= kGroupBlock), which the caller writes before anything else.
  double* room(uint64_t n) {
    double* p = o_;
    o_ += n;
    return p;
  }

 private:
  std::vector<double>& out_;
  double* o_ = nullptr;
};

// A block at a time to a sink, through a block that stays in the first-level cache.
class SinkOut {
 public:
  explicit SinkOut(ValueSink& sink) : sink_(sink) {}
  void begin(uint64_t) {}
  void put(double v) {
    if (used_ == kCapacity) flush();
    block_[used_++] = v;
  }
  void fill(uint64_t n, double v) {
    while (n > 0) {
      if (used_ == kCapacity) flush();
      const uint64_t k = std::min(n, kCapacity - used_);
      std::fill_n(block_ + used_, k, v);
      used_ += k;
      n -= k;
    }
  }
  double* room(uint64_t n) {
    if (kCapacity - used_ < n) flush();
    double* p = block_ + used_;
    used_ += n;
    return p;
  }
  void flush() {
    if (used_ != 0) sink_.take(block_, static_cast<size_t>(used_));
    used_ = 0;
  }

 private:
  static constexpr uint64_t kCapacity = 4 * kGroupBlock;
  ValueSink& sink_;
  double block_[kCapacity];
  uint64_t used_ = 0;
};

Count copy_into(Decoded decoded, std::vector<double>& out) {
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  grow_to(out, decoded->size());
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return uint64_t{decoded->size()};
}

// `count` fields of `width` bits (1 to 63) from the start of the payload, scaled, into out[0, count).
// Fields of one or two octets are scaled straight from the payload; others up to 32 bits go through a
// small integer block that the scaling then reads four at a time. The scaled values are the same,
// operation by operation, as Scaling::apply gives one at a time.
void simple_values_into(Bytes payload, unsigned width, uint64_t count, const Scaling& s, double* out) {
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
      scale_octets(payload.data() + done * (width / 8), static_cast<size_t>(n), width / 8, s, out.room(n));
    } else {
      unpack_bits_u32(payload.data(), payload.size(), done * width, width, n, ints);
      scale_u32(ints, static_cast<size_t>(n), width, s, out.room(n));
    }
  }
}

// Template 5.2 without missing-value markers, group by group: a group of one value repeated is a fill,
// and one of up to 32 bits goes through the per-width unpacker into a small block scaled four values at a
// time with the group's reference added exactly. The values and failures are walk_groups' own.
template <typename Out>
common::Result<void, std::string> complex_plain_into(Bytes payload, const GroupLayout& g,
                                                     const Grib2DataRepresentation& p, const Scaling& s, Out& o) {
  const uint64_t total = static_cast<uint64_t>(payload.size()) * 8;
  const uint64_t ng = p.number_of_groups;
  BitCursor ref_cur(payload, g.refs), w_cur(payload, g.widths), len_cur(payload, g.lengths);
  uint64_t pos = g.values;
  uint32_t ints[kGroupBlock];
  for (uint64_t i = 0; i < ng; ++i) {
    const uint64_t ref = ref_cur.take(p.bits_per_value);
    const unsigned __int128 width = group_width(w_cur.take(p.group_width_bits), p);
    uint64_t len = len_cur.take(p.group_length_bits) * p.group_length_increment + p.group_length_reference;
    if (i + 1 == ng) len = p.last_group_length;
    if (len == 0) continue;
    if (width == 0) {
      o.fill(len, s.apply(static_cast<double>(ref)));
      continue;
    }
    if (width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
    const unsigned w = static_cast<unsigned>(width);
    ASSIGN_OR_RETURN(const uint64_t end, array_end(pos, len, w, total));
    // Below 2^52 the reference plus a field of up to 32 bits is a whole number a double holds exactly.
    if (w <= 32 && ref < (uint64_t{1} << 52)) {
      const double offset = static_cast<double>(ref);
      for (uint64_t done = 0; done < len; done += kGroupBlock) {
        const uint64_t n = std::min(kGroupBlock, len - done);
        unpack_bits_u32(payload.data(), payload.size(), pos + done * w, w, n, ints);
        scale_u32_plus(ints, static_cast<size_t>(n), w, offset, s, o.room(n));
      }
    } else {
      unpack_bits(payload.data(), payload.size(), pos, w, len,
                  [&](uint64_t bits) { o.put(s.apply(static_cast<double>(ref + bits))); });
    }
    pos = end;
  }
  return {};
}

template <typename Out>
Count complex_into(Bytes payload, const Grib2DataRepresentation& p, Out& out) {
  RETURN_IF_ERROR(check_missing_management(p));
  if (p.number_of_groups == 0) return uint64_t{0};
  ASSIGN_OR_RETURN(const GroupLayout g,
                   locate_groups(payload, 0, p, "complex group lengths declare {} values, Section 5 declares {}"));
  const Scaling s = scaling_of(p);
  out.begin(p.number_of_values);
  if (p.missing_value_management == 0) {
    RETURN_IF_ERROR(complex_plain_into(payload, g, p, s, out));
    return uint64_t{p.number_of_values};
  }
  RETURN_IF_ERROR(walk_groups(payload, g, p, [&](uint64_t bits, uint64_t ref, bool missing) {
    out.put(missing ? kNaN : s.apply(static_cast<double>(ref + bits)));
  }));
  return uint64_t{p.number_of_values};
}

// Template 5.3 in one pass over the groups: each value is unpacked, has the overall minimum added, the
// differencing undone and the scaling applied as it is read; a missing value is NaN in its place and stays
// out of the differenced sequence. The failures are reported in the order the steps define: a read
// failure first, then an overflow in adding the minimum, then one in undoing the differencing.
template <typename Out>
Count complex_spatial_into(Bytes payload, const Grib2DataRepresentation& p, Out& out) {
  RETURN_IF_ERROR(check_missing_management(p));
  if (p.spatial_order == 0 || p.spatial_octets == 0) return complex_into(payload, p, out);
  GribBitReader head(payload);
  const unsigned field_bits = 8u * p.spatial_octets;
  int64_t initial[255];
  for (unsigned k = 0; k < p.spatial_order; ++k) {
    ASSIGN_OR_RETURN(const uint64_t v, head.read_bits(field_bits));
    if (v >> 63) return common::err(std::string("spatial-differencing initial value exceeded i64"));
    initial[k] = static_cast<int64_t>(v);
  }
  ASSIGN_OR_RETURN(const uint64_t sign, head.read_bits(1));
  ASSIGN_OR_RETURN(const uint64_t magnitude, head.read_bits(field_bits - 1));
  // The magnitude has at most 63 bits, so its negation is representable.
  const int64_t minimum = sign ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  head.align();
  const Bytes rest = payload.subspan(std::min(payload.size(), head.aligned_byte()));
  if (p.number_of_groups == 0) return uint64_t{0};
  ASSIGN_OR_RETURN(const GroupLayout g,
                   locate_groups(rest, 0, p, "spatial complex group lengths declare {} values, Section 5 declares {}"));

  const Scaling s = scaling_of(p);
  const unsigned order = p.spatial_order;
  out.begin(p.number_of_values);
  uint64_t seq = 0;          // entries of the differenced sequence so far
  int64_t f1 = 0, f2 = 0;    // its last two undone entries
  bool minimum_overflow = false, recurrence_overflow = false;
  RETURN_IF_ERROR(walk_groups(rest, g, p, [&](uint64_t bits, uint64_t ref, bool missing) {
    if (missing) {
      out.put(kNaN);
      return;
    }
    int64_t v;
    if (seq < order) {
      v = initial[seq];
    } else {
      const uint64_t base = bits + ref;
      if (base > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          __builtin_add_overflow(static_cast<int64_t>(base), minimum, &v)) {
        minimum_overflow = true;
        v = 0;
      }
      if (order == 1) {
        recurrence_overflow |= __builtin_add_overflow(v, f1, &v);
      } else if (order == 2) {
        int64_t twice, t;
        recurrence_overflow |= __builtin_mul_overflow(f1, int64_t{2}, &twice) |
                               __builtin_add_overflow(v, twice, &t) | __builtin_sub_overflow(t, f2, &v);
      }
    }
    f2 = f1;
    f1 = v;
    ++seq;
    out.put(s.apply(static_cast<double>(v)));
  }));
  if (minimum_overflow) return common::err(std::string("spatial-differencing difference overflow while adding minimum"));
  if (recurrence_overflow) {
    return common::err(order == 1 ? std::string("first-order spatial recurrence overflow")
                                  : std::string("second-order spatial recurrence overflow"));
  }
  return uint64_t{p.number_of_values};
}

Count ieee_into(Bytes payload, const Grib2DataRepresentation& p, std::vector<double>& out) {
  const unsigned width = p.bits_per_value;
  if (width == 32 || width == 64) {
    const uint64_t needed = uint64_t{p.number_of_values} * (width / 8);
    if (payload.size() < needed) {
      return common::err(fmt::format("IEEE-packed Section 7 has {} bytes; Section 5 declares {} values needing {}",
                                     payload.size(), p.number_of_values, needed));
    }
  }
  if (payload.empty()) return uint64_t{0};
  if (width != 32 && width != 64) {
    return common::err(fmt::format("IEEE float packing: unsupported bits_per_value={} (expected 32 or 64)", width));
  }
  const size_t count = std::min<size_t>(payload.size() / (width / 8), p.number_of_values);
  grow_to(out, count);
  if (width == 64) {
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<double>(common::load_be64(payload.data() + 8 * i));
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(common::load_be32(payload.data() + 4 * i));
  }
  return uint64_t{count};
}

Count ccsds_into(Bytes payload, const Grib2DataRepresentation& p, std::vector<uint32_t>& interval,
                 std::vector<double>& out) {
  if (payload.empty() || p.bits_per_value == 0) return uint64_t{0};
  const AecOptions options{p.bits_per_value, p.ccsds_block_size, p.ccsds_rsi, p.ccsds_flags};
  return aec_decode_scaled_into(payload, options, p.number_of_values, scaling_of(p), interval, out);
}

}  // namespace

Scaling scaling_of(const Grib2DataRepresentation& p) {
  return Scaling{static_cast<double>(p.reference_value), std::ldexp(1.0, p.binary_scale),
                 std::pow(10.0, -static_cast<double>(p.decimal_scale))};
}

Decoded unpack_simple(Bytes payload, const Grib2DataRepresentation& p) {
  const unsigned width = p.bits_per_value;
  if (width == 0) {
    if (payload.empty()) return std::vector<double>{};
    return std::vector<double>{static_cast<double>(p.reference_value)};
  }
  if (width >= 64) {
    return common::err(fmt::format("simple packing bits_per_value {} exceeds the signed 63-bit decoder limit", width));
  }
  const uint64_t count = static_cast<uint64_t>(payload.size()) * 8 / width;
  std::vector<double> out(static_cast<size_t>(count));
  simple_values_into(payload, width, count, scaling_of(p), out.data());
  return out;
}

Decoded unpack_complex(Bytes payload, const Grib2DataRepresentation& p) {
  std::vector<double> out;
  BufferOut into(out);
  ASSIGN_OR_RETURN(const uint64_t n, complex_into(payload, p, into));
  out.resize(n);
  return out;
}

Decoded unpack_png(Bytes, const Grib2DataRepresentation&) {
  return common::err(std::string("PNG decoding not available (png_codec feature disabled)"));
}

namespace {
double first_spectral_coefficient(Bytes payload) { return std::bit_cast<float>(common::load_be32(payload.data())); }
}  // namespace

Decoded unpack_spectral_simple(Bytes payload, const Grib2DataRepresentation& p) {
  if (payload.size() <= 3) return std::vector<double>{};
  std::vector<double> out{first_spectral_coefficient(payload)};
  const unsigned width = p.bits_per_value;
  if (payload.size() == 4 || width == 0) return out;
  const Bytes rest = payload.subspan(4);
  const uint64_t count = static_cast<uint64_t>(rest.size()) * 8 / width;
  if (count > 0 && width > 64) return common::err(fmt::format("cannot read {} bits into u64", width));
  out.reserve(static_cast<size_t>(count) + 1);
  const Scaling s = scaling_of(p);
  GribBitReader r(rest);
  for (uint64_t i = 0; i < count; ++i) out.push_back(s.apply(static_cast<double>(r.take(width))));
  return out;
}

Decoded unpack_spectral_complex(Bytes payload, const Grib2DataRepresentation& p) {
  if (payload.size() <= 3) return std::vector<double>{};
  std::vector<double> out{first_spectral_coefficient(payload)};
  ASSIGN_OR_RETURN(const std::vector<double> rest, unpack_complex(payload.subspan(4), p));
  out.insert(out.end(), rest.begin(), rest.end());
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
  while (reader.remaining() >= 2ull * width && out.size() < points) {
    const uint64_t v = reader.take(width);
    uint64_t n = reader.take(width);
    if (n == 0) n = 1;
    const uint64_t copies = std::min<uint64_t>(n, points - out.size());
    const double value = static_cast<double>(v) * binary * decimal + r;
    out.insert(out.end(), copies, value);
  }
  out.resize(points, r);
  return out;
}

}  // namespace grib::grib2

namespace grib {

namespace {
using grib2::Bytes;
using grib2::grow_to;
using grib2::kMaxGridPoints;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

GribError unpack_error(std::string text) { return GribError::unpack(std::move(text)); }

common::Result<uint64_t, GribError> point_count(const Grib2GridDefinition& g) {
  if (g.number_of_points >= 1 && g.number_of_points <= 99'999'999) return uint64_t{g.number_of_points};
  uint64_t p = 0;
  if (g.reduced) {
    if (!g.pl || g.pl->empty()) return common::err(unpack_error("grid has 0 data points"));
    for (uint32_t v : *g.pl) p += v;  // at most 2^32 entries of 2^16: no overflow
  } else {
    p = uint64_t{g.ni} * g.nj;
  }
  if (p > kMaxGridPoints) {
    return common::err(unpack_error(fmt::format(
        "grid has {} points which exceeds the 100M sanity limit (nx={}, ny={}, is_reduced={})", p, g.ni, g.nj,
        g.reduced ? "true" : "false")));
  }
  if (p == 0) return common::err(unpack_error("grid has 0 data points"));
  return p;
}

bool canonical_empty_packing(const Grib2DataRepresentation& k, Bytes data) {
  if (k.template_number == 0) return data.empty();
  if (k.template_number != 2 && k.template_number != 3) return false;
  const bool common_zero = k.bits_per_value == 0 && k.group_width_reference == 0 && k.group_width_bits == 0 &&
                           k.group_length_bits == 0 && k.number_of_groups == 0 && k.missing_value_management == 0 &&
                           k.last_group_length == 0 && k.group_splitting == 1 && k.original_type <= 1 &&
                           std::isfinite(k.reference_value);
  if (!common_zero) return false;
  if (k.template_number == 2) return k.spatial_order == 0 && k.spatial_octets == 0 && data.empty();
  if ((k.spatial_order != 1 && k.spatial_order != 2) || k.spatial_octets > 8) return false;
  const size_t expected = static_cast<uint8_t>((k.spatial_order + 1) * k.spatial_octets);
  if (data.size() != expected) return false;
  for (uint8_t b : data) {
    if (b != 0) return false;
  }
  return true;
}

bool exact_all_missing_bitmap(const Grib2PackedBitmap* bm, uint64_t points) {
  if (!bm) return false;
  if (bm->bits != points && bm->bits != (points + 7) / 8 * 8) return false;
  return bm->present == 0;
}

// The first `bits` flags of a packed bitmap as one 64-bit word from flag `first` on (a multiple of 64),
// flag `first` in the top bit; octets past the bitmap's own read as 0.
uint64_t bitmap_word(const Grib2PackedBitmap& bm, uint64_t first, unsigned bits) {
  const size_t at = static_cast<size_t>(first >> 3);
  uint64_t w;
  if (at + 8 <= bm.bytes.size()) {
    w = common::load_be64(bm.bytes.data() + at);
  } else {
    w = 0;
    for (size_t k = 0; at + k < bm.bytes.size() && k < 8; ++k) w |= uint64_t{bm.bytes[at + k]} << (56 - 8 * k);
  }
  return bits == 64 ? w : w & ~(~uint64_t{0} >> bits);
}

// Spreads the `used` values at the front of `out` over the first `n` flags of the bitmap, NaN where a flag
// is clear. Working from the end, a value never moves left, so nothing is overwritten before it is read; a
// word of set or clear flags moves or fills 64 values at once.
void place_through_bitmap(const Grib2PackedBitmap& bm, uint64_t n, uint64_t used, double* out) {
  uint64_t src = used;
  for (uint64_t end = n; end > 0;) {
    const uint64_t first = (end - 1) & ~uint64_t{63};  // the word holding flag end - 1
    const unsigned bits = static_cast<unsigned>(end - first);
    const uint64_t w = bitmap_word(bm, first, bits);
    const uint64_t ones = bits == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> bits);
    if (w == ones) {
      src -= bits;
      std::memmove(out + first, out + src, bits * sizeof(double));
    } else if (w == 0) {
      std::fill(out + first, out + end, kNaN);
    } else {
      for (uint64_t i = end; i-- > first;) out[i] = (w >> (63 - (i - first))) & 1 ? out[--src] : kNaN;
    }
    end = first;
  }
}

common::Result<void, GribError> unpack_into(const Grib2FieldHeader& f, const Grib2PackedBitmap* bitmap, Bytes payload,
                                            std::vector<uint32_t>& interval, std::vector<double>& out) {
  ASSIGN_OR_RETURN(const uint64_t points, point_count(f.grid));
  const auto& k = f.packing;
  if (k.number_of_values == 0) {
    if (!exact_all_missing_bitmap(bitmap, points) || !canonical_empty_packing(k, payload)) {
      return common::err(unpack_error(
          "Section 5 declares 0 data points without an exact all-missing bitmap and canonical empty packing"));
    }
    out.assign(static_cast<size_t>(points), kNaN);
    return {};
  }
  // More values than points could never be placed; refusing here keeps the constant-field rule from
  // sizing a vector by a forged count.
  if (k.number_of_values > points) {
    return common::err(unpack_error(fmt::format(
        "Section 5 declares {} values but the grid has only {} points", k.number_of_values, points)));
  }
  // Each decoder grows `out` to what it decodes once its own checks have passed, so that a forged count
  // costs no memory before it is refused.
  grib2::Count decoded = uint64_t{0};
  switch (k.template_number) {
    case 0: {
      const uint64_t expected = (uint64_t{k.number_of_values} * k.bits_per_value + 7) / 8;
      if (payload.size() != expected) {
        return common::err(unpack_error(
            fmt::format("simple-packed Section 7 has {} bytes; Section 5 requires {}", payload.size(), expected)));
      }
      if (k.bits_per_value >= 64) {
        return common::err(unpack_error(fmt::format(
            "simple packing bits_per_value {} exceeds the signed 63-bit decoder limit", k.bits_per_value)));
      }
      // The payload holds exactly the declared values (a width of 0 leaves it empty): decoding more and
      // cutting them off would give the same.
      if (k.bits_per_value == 0) break;
      grow_to(out, k.number_of_values);
      grib2::simple_values_into(payload, k.bits_per_value, k.number_of_values, grib2::scaling_of(k), out.data());
      decoded = uint64_t{k.number_of_values};
      break;
    }
    case 2:
    case 3: {
      grib2::BufferOut into(out);
      decoded = k.template_number == 2 ? grib2::complex_into(payload, k, into)
                                       : grib2::complex_spatial_into(payload, k, into);
      if (!decoded.ok()) break;
      if (k.number_of_groups == 0 && *decoded == 0) {
        grow_to(out, k.number_of_values);
        std::fill_n(out.begin(), k.number_of_values, static_cast<double>(k.reference_value));
        decoded = uint64_t{k.number_of_values};
      }
      if (*decoded != k.number_of_values) {
        return common::err(unpack_error(fmt::format("complex-packed payload decoded {} values; Section 5 declares {}",
                                                    *decoded, k.number_of_values)));
      }
      break;
    }
    case 4: decoded = grib2::ieee_into(payload, k, out); break;
    case 40: {
      const uint64_t flags = bitmap ? bitmap->bits : 0;
      decoded = grib2::unpack_jpeg2000_into(payload, k, std::max<uint64_t>(points, flags), out);
      break;
    }
    case 41: decoded = grib2::copy_into(grib2::unpack_png(payload, k), out); break;
    case 42: decoded = grib2::ccsds_into(payload, k, interval, out); break;
    case 50: decoded = grib2::copy_into(grib2::unpack_spectral_simple(payload, k), out); break;
    case 51: decoded = grib2::copy_into(grib2::unpack_spectral_complex(payload, k), out); break;
    case 61: decoded = grib2::copy_into(grib2::unpack_log_simple(payload, k), out); break;
    case 200: decoded = grib2::copy_into(grib2::unpack_run_length(payload, k, points), out); break;
    default:
      return common::err(GribError::unsupported_template(k.template_number, "data representation template"));
  }
  if (!decoded.ok()) return common::err(unpack_error(std::move(decoded).error()));
  uint64_t n = *decoded;
  if (k.bits_per_value == 0 && n <= 1) {
    const double v = n == 0 ? static_cast<double>(k.reference_value) : out[0];
    grow_to(out, k.number_of_values);
    std::fill_n(out.begin(), k.number_of_values, v);
    n = k.number_of_values;
  }
  if (!bitmap) {
    if (n != points) {
      return common::err(
          unpack_error(fmt::format("payload decoded {} values without bitmap; grid declares {}", n, points)));
    }
    out.resize(static_cast<size_t>(points));
    return {};
  }
  if (bitmap->present > n) return common::err(unpack_error("bitmap requests more values than Section 7 decoded"));
  if (bitmap->present != n) {
    return common::err(
        unpack_error(fmt::format("bitmap consumed {} values but Section 7 decoded {}", bitmap->present, n)));
  }
  // Flags past the point count consume their values but place nothing.
  const uint64_t placed = std::min(bitmap->bits, points);
  const uint64_t used = placed == bitmap->bits ? bitmap->present : count_present(bitmap->bytes, placed);
  grow_to(out, placed);
  place_through_bitmap(*bitmap, placed, used, out.data());
  out.resize(static_cast<size_t>(placed));
  return {};
}

}  // namespace

common::Result<void, GribError> Grib2Unpacker::unpack(const Grib2FieldView& field, std::vector<double>& out) {
  return unpack_into(field, field.bitmap ? &*field.bitmap : nullptr, field.data, interval_, out);
}

common::Result<bool, GribError> Grib2Unpacker::unpack_blocks(const Grib2FieldView& field, ValueSink& sink) {
  // Only fields whose unpack_into takes none of the paths after decoding that look at values already
  // decoded (the constant-field rule, the bitmap placement) or that could fail once decoding succeeded.
  if (field.bitmap) return false;
  const auto points = point_count(field.grid);
  if (!points.ok()) return false;
  const auto& k = field.packing;
  if (k.number_of_values == 0 || k.number_of_values != *points || k.bits_per_value == 0) return false;
  const Bytes payload = field.data;
  grib2::SinkOut out(sink);
  switch (k.template_number) {
    case 0: {
      const uint64_t expected = (uint64_t{k.number_of_values} * k.bits_per_value + 7) / 8;
      if (payload.size() != expected || k.bits_per_value >= 64) return false;
      grib2::simple_values_to(payload, k.bits_per_value, k.number_of_values, grib2::scaling_of(k), out);
      break;
    }
    case 2:
    case 3: {
      if (k.number_of_groups == 0) return false;
      grib2::Count decoded = k.template_number == 2 ? grib2::complex_into(payload, k, out)
                                                          : grib2::complex_spatial_into(payload, k, out);
      if (!decoded.ok()) return common::err(unpack_error(std::move(decoded).error()));
      if (*decoded != k.number_of_values) {
        return common::err(unpack_error(fmt::format("complex-packed payload decoded {} values; Section 5 declares {}",
                                                    *decoded, k.number_of_values)));
      }
      break;
    }
    default:
      return false;
  }
  out.flush();
  return true;
}

common::Result<std::vector<double>, GribError> Grib2Field::unpack() const {
  // The record's flags, packed as Section 6 carries them.
  std::vector<uint8_t> packed;
  Grib2PackedBitmap bm;
  if (bitmap) {
    packed.assign((bitmap->size() + 7) / 8, 0);
    for (size_t i = 0; i < bitmap->size(); ++i) {
      if ((*bitmap)[i]) packed[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
    }
    bm = Grib2PackedBitmap{packed, bitmap->size(), count_present(packed, bitmap->size())};
  }
  std::vector<uint32_t> interval;
  std::vector<double> out;
  RETURN_IF_ERROR(unpack_into(*this, bitmap ? &bm : nullptr, data, interval, out));
  return out;
}

}  // namespace grib
