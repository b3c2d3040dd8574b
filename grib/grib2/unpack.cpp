// Unpacking a GRIB2 field: its point count, the rules for empty and constant fields, the packing template's
// decoder (packing.h, one table for both the whole-field and the block-wise decoding), and the placement
// of the decoded values through the bitmap.
#include "grib/grib2/unpack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/bytes.h"
#include "grib/bitmap.h"
#include "grib/grib2/packing.h"

namespace grib::detail {

const PackingTemplate* packing_template(uint16_t number) {
  static constexpr PackingTemplate kTemplates[] = {
      {0, simple_into, simple_takes_blocks, simple_to},
      {2, complex_field_into, complex_takes_blocks, complex_field_to},
      {3, complex_field_into, complex_takes_blocks, complex_field_to},
      {4, ieee_into},
      {40, jpeg2000_into},
      {41, png_into},
      {42, ccsds_into},
      {50, spectral_simple_into},
      {51, spectral_complex_into},
      {61, log_simple_into},
      {200, run_length_into},
  };
  for (const PackingTemplate& t : kTemplates) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

}  // namespace grib::detail

namespace grib {

using namespace detail;

namespace {


common::Result<uint64_t, GribError> point_count(const Grib2GridDefinition& g) {
  if (g.number_of_points >= 1 && g.number_of_points <= 99'999'999) return uint64_t{g.number_of_points};
  uint64_t p = 0;
  if (g.reduced) {
    if (!g.pl || g.pl->empty()) return common::err(unpack_error("grid has 0 data points"));
    for (uint32_t v : *g.pl) p += v;  // at most 2^32 entries of 2^16: no overflow
  } else {
    p = uint64_t{g.ni} * g.nj;
  }
  if (p > kGrib2MaxPoints) {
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
  const PackingTemplate* packing = packing_template(k.template_number);
  if (!packing) return common::err(GribError::unsupported_template(k.template_number, "data representation template"));
  auto decoded = packing->into(PackedField{payload, k, points, bitmap ? bitmap->bits : 0, interval}, out);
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
  const PackingTemplate* packing = packing_template(k.template_number);
  if (!packing || !packing->to_sink) return false;
  const PackedField packed{field.data, k, *points, 0, interval_};
  if (packing->takes_blocks && !packing->takes_blocks(packed)) return false;
  SinkOut out(sink);
  auto decoded = packing->to_sink(packed, out);
  if (!decoded.ok()) return common::err(unpack_error(std::move(decoded).error()));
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
