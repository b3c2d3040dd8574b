#include "grib/grib2/unpack.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "grib/grib2/bit_reader.h"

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

// Walks every value of every group in order, calling visit(packed, reference, missing).
template <typename Visit>
common::Result<void, std::string> walk_groups(Bytes payload, const GroupLayout& g, const Grib2DataRepresentation& p,
                                              Visit&& visit) {
  const uint64_t total = static_cast<uint64_t>(payload.size()) * 8;
  const uint64_t ng = p.number_of_groups;
  const MissingMarkers ref_markers = markers_for(p.missing_value_management, p.bits_per_value);
  BitCursor ref_cur(payload, g.refs), w_cur(payload, g.widths), len_cur(payload, g.lengths);
  uint64_t pos = g.values;
  GribBitReader val(payload);
  val.seek(pos);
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
    if (!mk.primary) {
      for (uint64_t k = 0; k < len; ++k) visit(val.take(w), ref, false);
    } else {
      for (uint64_t k = 0; k < len; ++k) {
        const uint64_t bits = val.take(w);
        visit(bits, ref, mk.is_missing(bits));
      }
    }
    pos = end;
  }
  return {};
}

}  // namespace

Scaling scaling_of(const Grib2DataRepresentation& p) {
  return Scaling{static_cast<double>(p.reference_value), std::ldexp(1.0, p.binary_scale),
                 std::pow(10.0, -static_cast<double>(p.decimal_scale))};
}

std::vector<double> apply_scaling(std::span<const uint64_t> integers, const Scaling& s) {
  std::vector<double> out(integers.size());
  for (size_t i = 0; i < integers.size(); ++i) out[i] = s.apply(static_cast<double>(integers[i]));
  return out;
}

std::vector<double> scale_packed_integers(std::span<const uint64_t> integers, const Grib2DataRepresentation& p) {
  return apply_scaling(integers, scaling_of(p));
}

std::vector<double> scale_spatial_values(std::span<const int64_t> values, const Scaling& s) {
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = s.apply(static_cast<double>(values[i]));
  return out;
}

std::vector<double> expand_through_bitmap(std::span<const double> values, const std::vector<bool>& missing) {
  std::vector<double> out(missing.size(), kNaN);
  size_t next = 0;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (missing[i]) continue;
    out[i] = next < values.size() ? values[next++] : kNaN;
  }
  return out;
}

std::vector<double> vec_from_elem_f64(size_t n, double v) { return std::vector<double>(n, v); }
std::string first_order_overflow_error() { return "first-order spatial recurrence overflow"; }
std::string second_order_overflow_error() { return "second-order spatial recurrence overflow"; }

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
  // Filled by push_back rather than sized up front: zero-filling the vector first would touch every page
  // of the result twice.
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  const Scaling s = scaling_of(p);
  // The hot loop: a 64-bit window over the payload, refilled a whole word at a time while at least
  // eight octets remain, then finished by the checked reader.
  const uint8_t* bytes = payload.data();
  const size_t size = payload.size();
  const uint64_t mask = (uint64_t{1} << width) - 1;
  uint64_t bit = 0;
  size_t i = 0;
  if (width <= 56) {
    for (; i < count; ++i) {
      const size_t byte = static_cast<size_t>(bit >> 3);
      if (byte + 8 > size) break;
      const uint64_t word = common::load_be64(bytes + byte);
      const unsigned shift = 64 - static_cast<unsigned>(bit & 7) - width;
      out.push_back(s.apply(static_cast<double>((word >> shift) & mask)));
      bit += width;
    }
  }
  GribBitReader r(payload);
  r.seek(bit);
  for (; i < count; ++i) out.push_back(s.apply(static_cast<double>(r.take(width))));
  return out;
}

Decoded unpack_complex(Bytes payload, const Grib2DataRepresentation& p) {
  RETURN_IF_ERROR(check_missing_management(p));
  if (p.number_of_groups == 0) return std::vector<double>{};
  ASSIGN_OR_RETURN(const GroupLayout g,
                   locate_groups(payload, 0, p, "complex group lengths declare {} values, Section 5 declares {}"));
  const Scaling s = scaling_of(p);
  std::vector<double> out(p.number_of_values);
  size_t i = 0;
  RETURN_IF_ERROR(walk_groups(payload, g, p, [&](uint64_t bits, uint64_t ref, bool missing) {
    out[i++] = missing ? kNaN : s.apply(static_cast<double>(ref + bits));
  }));
  return out;
}

Decoded unpack_complex_spatial(Bytes payload, const Grib2DataRepresentation& p) {
  RETURN_IF_ERROR(check_missing_management(p));
  if (p.spatial_order == 0 || p.spatial_octets == 0) return unpack_complex(payload, p);
  GribBitReader head(payload);
  const unsigned field_bits = 8u * p.spatial_octets;
  std::vector<int64_t> initial;
  for (unsigned k = 0; k < p.spatial_order; ++k) {
    ASSIGN_OR_RETURN(const uint64_t v, head.read_bits(field_bits));
    if (v >> 63) return common::err(std::string("spatial-differencing initial value exceeded i64"));
    initial.push_back(static_cast<int64_t>(v));
  }
  ASSIGN_OR_RETURN(const uint64_t sign, head.read_bits(1));
  ASSIGN_OR_RETURN(const uint64_t magnitude, head.read_bits(field_bits - 1));
  // The magnitude has at most 63 bits, so its negation is representable.
  const int64_t minimum = sign ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  head.align();
  const Bytes rest = payload.subspan(std::min(payload.size(), head.aligned_byte()));
  if (p.number_of_groups == 0) return std::vector<double>{};
  ASSIGN_OR_RETURN(const GroupLayout g,
                   locate_groups(rest, 0, p, "spatial complex group lengths declare {} values, Section 5 declares {}"));

  std::vector<int64_t> seq;
  seq.reserve(p.number_of_values);
  std::vector<bool> mask;
  uint64_t index = 0;
  bool overflow = false;
  RETURN_IF_ERROR(walk_groups(rest, g, p, [&](uint64_t bits, uint64_t ref, bool missing) {
    if (missing) {
      if (mask.empty()) mask.assign(p.number_of_values, false);
      mask[index++] = true;
      return;
    }
    ++index;
    if (seq.size() < initial.size()) {
      seq.push_back(initial[seq.size()]);
      return;
    }
    const uint64_t base = bits + ref;
    int64_t v;
    if (base > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(static_cast<int64_t>(base), minimum, &v)) {
      overflow = true;
      v = 0;
    }
    seq.push_back(v);
  }));
  if (overflow) return common::err(std::string("spatial-differencing difference overflow while adding minimum"));
  if (p.spatial_order == 1) {
    for (size_t j = 1; j < seq.size(); ++j) {
      if (__builtin_add_overflow(seq[j], seq[j - 1], &seq[j])) return common::err(first_order_overflow_error());
    }
  } else if (p.spatial_order == 2) {
    for (size_t j = 2; j < seq.size(); ++j) {
      int64_t twice, t;
      if (__builtin_mul_overflow(seq[j - 1], int64_t{2}, &twice) || __builtin_add_overflow(seq[j], twice, &t) ||
          __builtin_sub_overflow(t, seq[j - 2], &seq[j])) {
        return common::err(second_order_overflow_error());
      }
    }
  }
  std::vector<double> scaled = scale_spatial_values(seq, scaling_of(p));
  if (mask.empty()) return scaled;
  return expand_through_bitmap(scaled, mask);
}

Decoded unpack_ieee(Bytes payload, const Grib2DataRepresentation& p) {
  const unsigned width = p.bits_per_value;
  if (width == 32 || width == 64) {
    const uint64_t needed = uint64_t{p.number_of_values} * (width / 8);
    if (payload.size() < needed) {
      return common::err(fmt::format("IEEE-packed Section 7 has {} bytes; Section 5 declares {} values needing {}",
                                     payload.size(), p.number_of_values, needed));
    }
  }
  if (payload.empty()) return std::vector<double>{};
  std::vector<double> out;
  if (width == 64) {
    const size_t count = std::min<size_t>(payload.size() / 8, p.number_of_values);
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t bits = common::load_be64(payload.data() + 8 * i);
      std::memcpy(&out[i], &bits, 8);
    }
  } else if (width == 32) {
    const size_t count = std::min<size_t>(payload.size() / 4, p.number_of_values);
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t bits = common::load_be32(payload.data() + 4 * i);
      float f;
      std::memcpy(&f, &bits, 4);
      out[i] = f;
    }
  } else {
    return common::err(fmt::format("IEEE float packing: unsupported bits_per_value={} (expected 32 or 64)", width));
  }
  return out;
}

Decoded unpack_png(Bytes, const Grib2DataRepresentation&) {
  return common::err(std::string("PNG decoding not available (png_codec feature disabled)"));
}

namespace {
double first_spectral_coefficient(Bytes payload) {
  const uint32_t bits = common::load_be32(payload.data());
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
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
using grib2::kMaxGridPoints;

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

bool canonical_empty_packing(const Grib2Field& f) {
  const auto& k = f.packing;
  if (k.template_number == 0) return f.data.empty();
  if (k.template_number != 2 && k.template_number != 3) return false;
  const bool common_zero = k.bits_per_value == 0 && k.group_width_reference == 0 && k.group_width_bits == 0 &&
                           k.group_length_bits == 0 && k.number_of_groups == 0 && k.missing_value_management == 0 &&
                           k.last_group_length == 0 && k.group_splitting == 1 && k.original_type <= 1 &&
                           std::isfinite(k.reference_value);
  if (!common_zero) return false;
  if (k.template_number == 2) return k.spatial_order == 0 && k.spatial_octets == 0 && f.data.empty();
  if ((k.spatial_order != 1 && k.spatial_order != 2) || k.spatial_octets > 8) return false;
  const size_t expected = static_cast<uint8_t>((k.spatial_order + 1) * k.spatial_octets);
  if (f.data.size() != expected) return false;
  for (uint8_t b : f.data) {
    if (b != 0) return false;
  }
  return true;
}

bool exact_all_missing_bitmap(const Grib2Field& f, uint64_t points) {
  if (!f.bitmap) return false;
  const uint64_t n = f.bitmap->size();
  if (n != points && n != (points + 7) / 8 * 8) return false;
  for (bool b : *f.bitmap) {
    if (b) return false;
  }
  return true;
}

}  // namespace

common::Result<std::vector<double>, GribError> Grib2Field::unpack() const {
  ASSIGN_OR_RETURN(const uint64_t points, point_count(grid));
  const auto& k = packing;
  if (k.number_of_values == 0) {
    if (!exact_all_missing_bitmap(*this, points) || !canonical_empty_packing(*this)) {
      return common::err(unpack_error(
          "Section 5 declares 0 data points without an exact all-missing bitmap and canonical empty packing"));
    }
    return std::vector<double>(points, std::numeric_limits<double>::quiet_NaN());
  }
  // More values than points could never be placed; refusing here keeps the constant-field rule from
  // sizing a vector by a forged count.
  if (k.number_of_values > points) {
    return common::err(unpack_error(fmt::format(
        "Section 5 declares {} values but the grid has only {} points", k.number_of_values, points)));
  }
  const std::span<const uint8_t> payload(data);
  grib2::Decoded decoded = std::vector<double>{};
  switch (k.template_number) {
    case 0: {
      const uint64_t expected = (uint64_t{k.number_of_values} * k.bits_per_value + 7) / 8;
      if (payload.size() != expected) {
        return common::err(unpack_error(
            fmt::format("simple-packed Section 7 has {} bytes; Section 5 requires {}", payload.size(), expected)));
      }
      decoded = grib2::unpack_simple(payload, k);
      if (decoded.ok() && decoded->size() > k.number_of_values) decoded->resize(k.number_of_values);
      break;
    }
    case 2:
    case 3: {
      decoded = k.template_number == 2 ? grib2::unpack_complex(payload, k) : grib2::unpack_complex_spatial(payload, k);
      if (!decoded.ok()) break;
      if (k.number_of_groups == 0 && decoded->empty()) {
        decoded = std::vector<double>(k.number_of_values, static_cast<double>(k.reference_value));
      }
      if (decoded->size() != k.number_of_values) {
        return common::err(unpack_error(fmt::format("complex-packed payload decoded {} values; Section 5 declares {}",
                                                    decoded->size(), k.number_of_values)));
      }
      break;
    }
    case 4:
      decoded = grib2::unpack_ieee(payload, k);
      break;
    case 40: {
      const uint64_t flags = bitmap ? bitmap->size() : 0;
      decoded = grib2::unpack_jpeg2000(payload, k, std::max<uint64_t>(points, flags));
      break;
    }
    case 41: decoded = grib2::unpack_png(payload, k); break;
    case 42: decoded = grib2::unpack_ccsds(payload, k); break;
    case 50: decoded = grib2::unpack_spectral_simple(payload, k); break;
    case 51: decoded = grib2::unpack_spectral_complex(payload, k); break;
    case 61: decoded = grib2::unpack_log_simple(payload, k); break;
    case 200: decoded = grib2::unpack_run_length(payload, k, points); break;
    default:
      return common::err(GribError::unsupported_template(k.template_number, "data representation template"));
  }
  if (!decoded.ok()) return common::err(unpack_error(std::move(decoded).error()));
  std::vector<double> values = std::move(decoded).value();
  if (k.bits_per_value == 0 && values.size() <= 1) {
    const double v = values.empty() ? static_cast<double>(k.reference_value) : values[0];
    values.assign(k.number_of_values, v);
  }
  if (!bitmap) {
    if (values.size() != points) {
      return common::err(unpack_error(
          fmt::format("payload decoded {} values without bitmap; grid declares {}", values.size(), points)));
    }
    return values;
  }
  const std::vector<bool>& bm = *bitmap;
  std::vector<double> out(bm.size(), std::numeric_limits<double>::quiet_NaN());
  size_t next = 0;
  for (size_t i = 0; i < bm.size(); ++i) {
    if (!bm[i]) continue;
    if (next >= values.size()) return common::err(unpack_error("bitmap requests more values than Section 7 decoded"));
    out[i] = values[next++];
  }
  if (next != values.size()) {
    return common::err(
        unpack_error(fmt::format("bitmap consumed {} values but Section 7 decoded {}", next, values.size())));
  }
  if (out.size() > points) out.resize(points);
  return out;
}

}  // namespace grib
