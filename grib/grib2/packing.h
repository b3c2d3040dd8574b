// The packing templates of Section 5 behind both ways of unpacking a GRIB2 field (unpack.cpp): the whole
// field into the caller's buffer, and a block at a time to a sink. Each template's checks and texts are
// written once, in the file of its family, and both ways run them:
//   unpack_simple.cpp      5.0 simple, 5.4 IEEE, 5.50 spectral simple, 5.61 logarithmic, 5.200 run length
//   unpack_complex.cpp     5.2 complex, 5.3 complex with spatial differencing, 5.51 spectral complex
//   unpack_codestream.cpp  5.40 JPEG 2000, 5.41 PNG, 5.42 CCSDS
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "grib/grib2.h"
#include "grib/grib2/unpack.h"
#include "grib/value_sink.h"

namespace grib::detail {

using Bytes = std::span<const uint8_t>;
// What a decoder gives: the number of values it wrote, or why it refused the field.
using Count = common::Result<uint64_t, std::string>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Values decoded at a time by the block-wise loops; a block of them stays in the first-level cache.
inline constexpr uint64_t kGroupBlock = 1024;

// Grows `out` to at least n values; never shrinks it, so that a reused buffer keeps its touched pages.
inline void grow_to(std::vector<double>& out, uint64_t n) {
  if (out.size() < n) out.resize(static_cast<size_t>(n));
}

// Where the block-wise decoders put their values, in order. begin(n) comes once the decoder's own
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

inline Count copy_into(Decoded decoded, std::vector<double>& out) {
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  grow_to(out, decoded->size());
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return uint64_t{decoded->size()};
}

// What a template's decoders are given: Section 7's payload from octet 6 on, Section 5, the grid's point
// count, the bitmap's flag count (0 without one) and the unpacker's CCSDS scratch.
struct PackedField {
  Bytes payload;
  const Grib2DataRepresentation& packing;
  uint64_t points = 0;
  uint64_t flags = 0;
  std::vector<uint32_t>& interval;
};

// One packing template. `into` decodes the whole field into out[0, count) and returns the count (growing
// `out` once its own checks have passed, so that a forged count costs no memory before it is refused).
// `to_sink`, for the templates that allow it, hands the same values to a sink a block at a time, after the
// same checks and with the same failures; `takes_blocks` (null: always) says which fields of the template
// it takes (a field it leaves gets its values or its failure from `into`). The block path is asked only for fields without a bitmap, with one value per point and values
// of at least one bit, so it needs none of the steps after decoding.
struct PackingTemplate {
  uint16_t number = 0;
  Count (*into)(const PackedField& field, std::vector<double>& out) = nullptr;
  bool (*takes_blocks)(const PackedField& field) = nullptr;
  Count (*to_sink)(const PackedField& field, SinkOut& out) = nullptr;
};

// The template of that number, or null for one this decoder does not read.
const PackingTemplate* packing_template(uint16_t number);

// unpack_simple.cpp
Count simple_into(const PackedField& field, std::vector<double>& out);
bool simple_takes_blocks(const PackedField& field);
Count simple_to(const PackedField& field, SinkOut& out);
Count ieee_into(const PackedField& field, std::vector<double>& out);
Count spectral_simple_into(const PackedField& field, std::vector<double>& out);
Count log_simple_into(const PackedField& field, std::vector<double>& out);
Count run_length_into(const PackedField& field, std::vector<double>& out);
// unpack_complex.cpp (5.2 and 5.3)
Count complex_field_into(const PackedField& field, std::vector<double>& out);
bool complex_takes_blocks(const PackedField& field);
Count complex_field_to(const PackedField& field, SinkOut& out);
Count spectral_complex_into(const PackedField& field, std::vector<double>& out);
// unpack_codestream.cpp
Count jpeg2000_into(const PackedField& field, std::vector<double>& out);
Count png_into(const PackedField& field, std::vector<double>& out);
Count ccsds_into(const PackedField& field, std::vector<double>& out);

// The spectral packings' first coefficient, stored unpacked as an IEEE float ahead of the packed rest.
inline double first_spectral_coefficient(Bytes payload) {
  return std::bit_cast<float>(common::load_be32(payload.data()));
}

}  // namespace grib::detail
