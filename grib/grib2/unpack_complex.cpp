// The complex packing templates: 5.2 complex, 5.3 complex with spatial differencing, and 5.51 spectral
// complex (its coefficients after the first complex-packed).
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "grib/bit_unpack.h"
#include "grib/grib2/bit_reader.h"
#include "grib/grib2/packing.h"

namespace grib::detail {
namespace {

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

template <typename Out>
Count complex_family(Bytes payload, const Grib2DataRepresentation& k, Out& out) {
  return k.template_number == 2 ? complex_into(payload, k, out) : complex_spatial_into(payload, k, out);
}

common::Result<void, std::string> check_complex_count(uint64_t decoded, const Grib2DataRepresentation& k) {
  if (decoded != k.number_of_values) {
    return common::err(
        fmt::format("complex-packed payload decoded {} values; Section 5 declares {}", decoded, k.number_of_values));
  }
  return {};
}


}  // namespace

Count complex_field_into(const PackedField& f, std::vector<double>& out) {
  const auto& k = f.packing;
  BufferOut into(out);
  ASSIGN_OR_RETURN(uint64_t decoded, complex_family(f.payload, k, into));
  // No groups: every value is the reference value.
  if (k.number_of_groups == 0 && decoded == 0) {
    grow_to(out, k.number_of_values);
    std::fill_n(out.begin(), k.number_of_values, static_cast<double>(k.reference_value));
    decoded = k.number_of_values;
  }
  RETURN_IF_ERROR(check_complex_count(decoded, k));
  return decoded;
}

// Without groups every value is the reference value, which the whole-field decoding fills in.
bool complex_takes_blocks(const PackedField& f) { return f.packing.number_of_groups != 0; }

Count complex_field_to(const PackedField& f, SinkOut& out) {
  ASSIGN_OR_RETURN(const uint64_t decoded, complex_family(f.payload, f.packing, out));
  RETURN_IF_ERROR(check_complex_count(decoded, f.packing));
  return decoded;
}

Count spectral_complex_into(const PackedField& f, std::vector<double>& out) {
  return copy_into(unpack_spectral_complex(f.payload, f.packing), out);
}

Decoded unpack_complex(Bytes payload, const Grib2DataRepresentation& p) {
  std::vector<double> out;
  BufferOut into(out);
  ASSIGN_OR_RETURN(const uint64_t n, complex_into(payload, p, into));
  out.resize(n);
  return out;
}

Decoded unpack_spectral_complex(Bytes payload, const Grib2DataRepresentation& p) {
  if (payload.size() <= 3) return std::vector<double>{};
  std::vector<double> out{first_spectral_coefficient(payload)};
  ASSIGN_OR_RETURN(const std::vector<double> rest, unpack_complex(payload.subspan(4), p));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace grib::detail
