#include "grib/grib2/ccsds.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/bytes.h"

namespace grib::detail {
namespace {

constexpr uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Second-extension table: a fundamental-sequence value m codes the pair whose sum is beta, where
// beta(beta+1)/2 <= m < (beta+1)(beta+2)/2; ms is the first m of that beta.
struct SePair {
  uint8_t beta;
  uint8_t ms;
};
constexpr unsigned kSeMax = 90;
constexpr std::array<SePair, kSeMax + 1> make_se_table() {
  std::array<SePair, kSeMax + 1> t{};
  unsigned m = 0;
  for (unsigned beta = 0; beta <= 12 && m <= kSeMax; ++beta) {
    const unsigned ms = beta * (beta + 1) / 2;
    for (unsigned i = 0; i <= beta && m <= kSeMax; ++i, ++m) t[m] = SePair{static_cast<uint8_t>(beta), static_cast<uint8_t>(ms)};
  }
  return t;
}
constexpr auto kSeTable = make_se_table();

enum class Step { kOk, kOutOfInput, kFailed };

// a | b < 0 ? far : near, as a conditional move rather than a branch (which is what the compiler makes
// of the condition): which of the two a preprocessed sample takes near a bound is data, not a pattern.
inline int64_t far_if_either_negative(int64_t a, int64_t b, int64_t far, int64_t near) {
#if defined(__x86_64__)
  asm("or %[b], %[a]\n\tcmovs %[far], %[near]" : [a] "+r"(a), [near] "+r"(near) : [b] "r"(b), [far] "r"(far) : "cc");
  return near;
#else
  const int64_t outside = (a | b) >> 63;
  return near ^ ((near ^ far) & outside);
#endif
}

// The bit stream: its next `bits` bits (at most 63) at the top of `win`, the octets from `pos` on still to
// come. Below those bits `win` holds zeros or the stream's own following bits, as a refill loads whole
// words; so its first 1 bit is the stream's next one whenever it lies within `bits`, and a fundamental
// sequence costs one count of leading zeros. The decoder works on a copy of it in each block, which
// stays in registers and is kept once the block is complete.
struct BitIn {
  std::span<const uint8_t> in;
  size_t pos = 0;
  uint64_t win = 0;
  unsigned bits = 0;

  void refill() {
    if (pos + 8 <= in.size()) {
      // Whole octets up to 63 bits at once; at least one octet is taken since callers refill only
      // below 56 valid bits. Octet by octet, the tail below stops short of 64 bits too.
      const unsigned octets = (63 - bits) >> 3;
      if (octets == 0) return;
      win |= common::load_be64(in.data() + pos) >> bits;
      pos += octets;
      bits += 8 * octets;
      return;
    }
    while (bits < 56 && pos < in.size()) {
      win |= uint64_t{in[pos++]} << (56 - bits);
      bits += 8;
    }
  }

  // The next k bits (1 <= k <= 32).
  bool take_bits(unsigned k, uint32_t& v) {
    if (bits < k) {
      refill();
      if (bits < k) return false;
    }
    v = static_cast<uint32_t>(win >> (64 - k));
    win <<= k;
    bits -= k;
    return true;
  }

  // A fundamental sequence: the count of 0 bits before the terminating 1 bit.
  bool take_fs(uint64_t& count) {
    count = 0;
    for (;;) {
      if (win != 0) {
        const unsigned lz = static_cast<unsigned>(__builtin_clzll(win));
        if (lz < bits) {
          count += lz;
          win = (win << lz) << 1;
          bits -= lz + 1;
          return true;
        }
      }
      count += bits;
      win <<= bits;
      bits = 0;
      refill();
      if (bits == 0) return false;
    }
  }

  // Drops the bits up to the next octet boundary of the stream.
  void align() {
    const unsigned drop = bits % 8;
    win <<= drop;
    bits -= drop;
  }
};

class AecState {
 public:
  // The samples go to `samples`, or, with `values` and `scaling` given instead, scaled into `values`.
  AecState(std::span<const uint8_t> payload, const AecOptions& o, uint64_t max_samples, std::vector<uint32_t>& interval,
           std::vector<uint32_t>* samples, std::vector<double>* values, const Scaling* scaling)
      : samples_(samples), values_(values), scaling_(scaling), rd_{payload}, n_(o.bits_per_sample), j_(o.block_size), r_(o.rsi), flags_(o.flags), max_out_(max_samples), rsi_(interval) {
    if (flags_ & kAecRestricted && n_ <= 4) {
      id_len_ = n_ <= 2 ? 1 : 2;
    } else if (n_ <= 8) {
      id_len_ = 3;
    } else if (n_ <= 16) {
      id_len_ = 4;
    } else {
      id_len_ = 5;
    }
    id_uncompressed_ = static_cast<unsigned>(low_mask(id_len_));
    preprocess_ = (flags_ & kAecPreprocess) != 0;
    signed_ = (flags_ & kAecSigned) != 0;
    xmax_ = signed_ ? (int64_t{1} << (n_ - 1)) - 1 : static_cast<int64_t>(low_mask(n_));
    hold_bits_ = n_ <= 8 ? 8 : n_ <= 16 ? 16 : 32;
    hold_mask_ = static_cast<uint32_t>(low_mask(hold_bits_));
    rsi_size_ = static_cast<size_t>(j_) * r_;
    // J x r comes from Section 5 (up to 16.7 M samples) whatever the field's value count; decoding stops
    // once the requested samples are in hand, so the buffer grows only as samples arrive.
  }

  size_t decoded() const { return out_n_; }

  common::Result<void, std::string> run() {
    // The output cannot hold more samples than requested; reserving beyond what the payload could
    // plausibly code would let a forged count reserve memory for nothing.
    ensure(static_cast<size_t>(std::min<uint64_t>(max_out_, uint64_t{1} << 24)));
    need_ref_ = preprocess_;
    while (out_n_ + fill_ < max_out_) {
      const Mark mark = save();
      const Step s = decode_block();
      if (s == Step::kOutOfInput) {
        restore(mark);
        break;
      }
      if (s == Step::kFailed) return common::err(fmt::format("AEC decode error: {}", error_));
      need_ref_ = false;
      if (fill_ == rsi_size_) {
        flush_block();
        need_ref_ = preprocess_;
        if (flags_ & kAecPadRsi) rd_.align();
      }
    }
    flush_block();
    if (out_n_ > max_out_) out_n_ = static_cast<size_t>(max_out_);
    return {};
  }

 private:
  // The caller's buffer, reused from one field to the next: out_n_ samples are decoded; beyond them it
  // holds whatever an earlier field left.
  std::vector<uint32_t>* samples_;
  std::vector<double>* values_;
  const Scaling* scaling_;
  size_t out_n_ = 0;

  // Room for n samples in all; grows geometrically, so that its zero-fill stays a fraction of the work.
  template <typename T>
  static void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(std::max(n, 2 * v.size()));
  }
  void ensure(size_t n) {
    if (samples_) grow(*samples_, n);
    if (values_) grow(*values_, n);
  }

  using Mark = BitIn;
  Mark save() const { return rd_; }
  void restore(const Mark& m) { rd_ = m; }

  Step fail(std::string text) {
    error_ = std::move(text);
    return Step::kFailed;
  }

  // One block read from a copy of the stream, which is kept only when the block is complete.
  Step decode_block() {
    BitIn r = rd_;
    const Step s = decode_block(r);
    if (s == Step::kOk) rd_ = r;
    return s;
  }

  Step decode_block(BitIn& r) {
    uint32_t id;
    if (!r.take_bits(id_len_, id)) return Step::kOutOfInput;
    const bool ref_block = need_ref_;
    // Every block but a zero block fills at most J samples; fill_ is a multiple of J below J x r here.
    uint32_t* blk = room(j_);
    if (id == 0) {
      uint32_t second_extension;
      if (!r.take_bits(1, second_extension)) return Step::kOutOfInput;
      uint32_t ref = 0;
      if (ref_block && !r.take_bits(n_, ref)) return Step::kOutOfInput;
      if (second_extension == 0) return zero_block(r, ref_block, ref);
      unsigned i = 0;
      if (ref_block) blk[i++] = ref;
      bool first_pair = true;
      while (i < j_) {
        uint64_t m;
        if (!r.take_fs(m)) return Step::kOutOfInput;
        if (m > kSeMax) return fail(fmt::format("AEC: SE table index out of bounds: {}", m));
        const SePair p = kSeTable[m];
        const uint32_t second = static_cast<uint32_t>(m - p.ms);
        const uint32_t first = p.beta - second;
        if (!(ref_block && first_pair)) blk[i++] = first;
        first_pair = false;
        if (i < j_) blk[i++] = second;
      }
      fill_ += j_;
      return Step::kOk;
    }
    if (id == id_uncompressed_) {
      for (unsigned i = 0; i < j_; ++i) {
        if (!r.take_bits(n_, blk[i])) return Step::kOutOfInput;
      }
      fill_ += j_;
      return Step::kOk;
    }
    const unsigned k = id - 1;
    unsigned i = 0;
    if (ref_block) {
      if (!r.take_bits(n_, blk[0])) return Step::kOutOfInput;
      i = 1;
    }
    for (unsigned s = i; s < j_; ++s) {
      uint64_t fs;
      if (!r.take_fs(fs)) return Step::kOutOfInput;
      blk[s] = static_cast<uint32_t>(fs << k);
    }
    if (k > 0) {
      for (unsigned s = i; s < j_; ++s) {
        uint32_t low;
        if (!r.take_bits(k, low)) return Step::kOutOfInput;
        blk[s] |= low;
      }
    }
    fill_ += j_;
    return Step::kOk;
  }

  Step zero_block(BitIn& r, bool ref_block, uint32_t ref) {
    uint64_t fs;
    if (!r.take_fs(fs)) return Step::kOutOfInput;
    uint64_t z = fs + 1;
    const uint64_t b = fill_ / j_;
    if (z == 5) {
      z = std::min<uint64_t>(64 - (b % 64), r_ - b);
    } else if (z > 5) {
      z -= 1;
    }
    const uint64_t ref_count = ref_block ? 1 : 0;
    // z comes from the stream; the product stays far below 2^64 because a fundamental sequence longer
    // than the payload's bit count cannot be read.
    const uint64_t wanted = z * j_ - ref_count;
    if (wanted + ref_count > rsi_size_ - fill_) {
      return fail(fmt::format("AEC: not enough RSI buffer space for {} zero samples (size={}, used={})", wanted,
                              rsi_size_, fill_));
    }
    uint32_t* blk = room(static_cast<size_t>(wanted + ref_count));
    size_t i = 0;
    if (ref_block) blk[i++] = ref;
    std::fill(blk + i, blk + i + wanted, 0u);
    fill_ += static_cast<size_t>(wanted + ref_count);
    return Step::kOk;
  }

  // The buffer from fill_ on, holding at least `count` more samples; it grows geometrically up to J x r.
  uint32_t* room(size_t count) {
    const size_t needed = fill_ + count;
    if (rsi_.size() < needed) rsi_.resize(std::max(needed, std::min(rsi_size_, 2 * rsi_.size())), 0u);
    return rsi_.data() + fill_;
  }

  int64_t sign_extend(uint32_t v) const {
    const uint64_t m = uint64_t{1} << (n_ - 1);
    const uint64_t x = v & low_mask(n_);
    return static_cast<int64_t>(x ^ m) - static_cast<int64_t>(m);
  }

  // Undoes the unit-delay predictor over the interval buffer in place, or masks the samples to their
  // holding width, then hands them on: copied out, or scaled straight into the caller's values.
  void flush_block() {
    if (fill_ == 0) return;
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(fill_, max_out_ - std::min<uint64_t>(max_out_, out_n_)));
    fill_ = 0;
    if (count == 0) return;
    uint32_t* x = rsi_.data();
    reconstruct(x, count);
    ensure(out_n_ + count);
    if (values_) {
      scale_u32(x, count, hold_bits_, *scaling_, values_->data() + out_n_);
    } else {
      std::copy(x, x + count, samples_->data() + out_n_);
    }
    out_n_ += count;
  }

  // The samples of buf[0, count) as the encoder was given them, each written over the coded value it came
  // from once that is read.
  void reconstruct(uint32_t* buf, size_t count) const {
    const uint32_t hold = hold_mask_;
    if (!preprocess_) {
      for (size_t i = 0; i < count; ++i) {
        buf[i] = static_cast<uint32_t>(signed_ ? static_cast<uint64_t>(sign_extend(buf[i])) : buf[i]) & hold;
      }
      return;
    }
    int64_t x = signed_ ? sign_extend(buf[0]) : static_cast<int64_t>(buf[0]);
    buf[0] = static_cast<uint32_t>(static_cast<uint64_t>(x)) & hold;
    const int64_t xmax = xmax_;
    if (signed_) {
      for (size_t i = 1; i < count; ++i) {
        const int64_t d = buf[i];
        const int64_t theta = x < 0 ? xmax + x + 1 : xmax - x;
        if (d / 2 + (d & 1) <= theta) {
          x = (d & 1) ? x - (d + 1) / 2 : x + d / 2;
        } else {
          x = x < 0 ? d - xmax - 1 : xmax - d;
        }
        buf[i] = static_cast<uint32_t>(static_cast<uint64_t>(x)) & hold;
      }
      return;
    }
    const int64_t half = int64_t{1} << (n_ - 1);
    for (size_t i = 1; i < count; ++i) {
      const int64_t d = buf[i];
      // d is a mapped prediction error. While ceil(d / 2) is within reach of the nearer bound, x or
      // xmax - x, it is the signed difference d / 2 (even d) or -(d + 1) / 2 (odd d), that is
      // (d >> 1) ^ -(d & 1); beyond it, d counts from that bound, 0 below half and xmax from half on.
      // Everything but the two comparisons with x is known before x, and x stays within [0, xmax], so
      // the choice is made without a branch: near the bounds it goes either way from sample to sample.
      const int64_t reach = (d + 1) >> 1;
      const int64_t near = x + ((d >> 1) ^ -(d & 1));
      const int64_t far = (x & half) ? xmax - d : d;
      // far when reach > x or x > xmax - reach, that is when either difference is negative.
      x = far_if_either_negative(x - reach, xmax - reach - x, far, near);
      buf[i] = static_cast<uint32_t>(x) & hold;
    }
  }

  BitIn rd_;

  unsigned n_;
  unsigned j_;
  unsigned r_;
  uint8_t flags_;
  uint64_t max_out_;
  unsigned id_len_ = 3;
  unsigned id_uncompressed_ = 7;
  bool preprocess_ = false;
  bool signed_ = false;
  int64_t xmax_ = 0;
  unsigned hold_bits_ = 8;
  uint32_t hold_mask_ = 0xFF;

  std::vector<uint32_t>& rsi_;  // the interval being decoded; the caller's, so that it is kept between fields
  size_t rsi_size_ = 0;
  size_t fill_ = 0;
  bool need_ref_ = false;
  std::string error_;
};

}  // namespace

namespace {

common::Result<uint64_t, std::string> decode(std::span<const uint8_t> payload, const AecOptions& options,
                                             uint64_t max_samples, std::vector<uint32_t>& interval,
                                             std::vector<uint32_t>* samples, std::vector<double>* values,
                                             const Scaling* scaling) {
  if (options.bits_per_sample > 32) {
    return common::err(fmt::format("AEC: bits_per_sample {} exceeds maximum of 32", options.bits_per_sample));
  }
  if (options.bits_per_sample == 1) {
    return common::err(fmt::format("Invalid bits_per_sample: {}", options.bits_per_sample));
  }
  if (payload.empty() || options.bits_per_sample == 0 || max_samples == 0) return uint64_t{0};
  // Second extension codes samples in pairs, so a block of odd size could not be completed; a size or
  // interval of zero would leave the interval buffer without room for any block.
  if (options.block_size == 0 || options.block_size % 2 != 0 || options.block_size > 256) {
    return common::err(fmt::format("AEC: block size {} is not an even number of samples from 2 to 256",
                                   options.block_size));
  }
  if (options.rsi == 0) return common::err(std::string("AEC: reference sample interval of 0 blocks"));
  AecState state(payload, options, max_samples, interval, samples, values, scaling);
  RETURN_IF_ERROR(state.run());
  return uint64_t{state.decoded()};
}

}  // namespace

common::Result<uint64_t, std::string> aec_decode_into(std::span<const uint8_t> payload, const AecOptions& options,
                                                      uint64_t max_samples, std::vector<uint32_t>& samples) {
  std::vector<uint32_t> interval;
  return decode(payload, options, max_samples, interval, &samples, nullptr, nullptr);
}

common::Result<uint64_t, std::string> aec_decode_scaled_into(std::span<const uint8_t> payload,
                                                             const AecOptions& options, uint64_t max_samples,
                                                             const Scaling& scaling, std::vector<uint32_t>& interval,
                                                             std::vector<double>& values) {
  return decode(payload, options, max_samples, interval, nullptr, &values, &scaling);
}

common::Result<std::vector<uint32_t>, std::string> aec_decode(std::span<const uint8_t> payload,
                                                              const AecOptions& options,
                                                              uint64_t max_samples) {
  std::vector<uint32_t> samples;
  ASSIGN_OR_RETURN(const uint64_t n, aec_decode_into(payload, options, max_samples, samples));
  samples.resize(static_cast<size_t>(n));
  return samples;
}

}  // namespace grib::detail

