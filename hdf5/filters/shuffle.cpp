#include "hdf5/filters/shuffle.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace hdf5 {

namespace {

// SSE2 (part of every x86-64): 16 elements per step, the planes interleaved by widening unpacks. The
// elements after the last whole step go through the scalar loop.
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

size_t unshuffle4_sse2(const uint8_t* in, uint8_t* out, size_t m) {
  const uint8_t* p0 = in;
  const uint8_t* p1 = in + m;
  const uint8_t* p2 = in + 2 * m;
  const uint8_t* p3 = in + 3 * m;
  size_t i = 0;
  for (; i + 16 <= m; i += 16) {
    const __m128i a = load16(p0 + i), b = load16(p1 + i), c = load16(p2 + i), d = load16(p3 + i);
    const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi8(c, d), cd_hi = _mm_unpackhi_epi8(c, d);
    uint8_t* o = out + 4 * i;
    store16(o, _mm_unpacklo_epi16(ab_lo, cd_lo));
    store16(o + 16, _mm_unpackhi_epi16(ab_lo, cd_lo));
    store16(o + 32, _mm_unpacklo_epi16(ab_hi, cd_hi));
    store16(o + 48, _mm_unpackhi_epi16(ab_hi, cd_hi));
  }
  return i;
}

size_t unshuffle8_sse2(const uint8_t* in, uint8_t* out, size_t m) {
  size_t i = 0;
  for (; i + 16 <= m; i += 16) {
    __m128i v[8];
    for (size_t j = 0; j < 8; ++j) v[j] = load16(in + j * m + i);
    // Bytes 0-1, 2-3, 4-5, 6-7 of each element paired, then pairs into quads, then quads into elements.
    const __m128i b01l = _mm_unpacklo_epi8(v[0], v[1]), b01h = _mm_unpackhi_epi8(v[0], v[1]);
    const __m128i b23l = _mm_unpacklo_epi8(v[2], v[3]), b23h = _mm_unpackhi_epi8(v[2], v[3]);
    const __m128i b45l = _mm_unpacklo_epi8(v[4], v[5]), b45h = _mm_unpackhi_epi8(v[4], v[5]);
    const __m128i b67l = _mm_unpacklo_epi8(v[6], v[7]), b67h = _mm_unpackhi_epi8(v[6], v[7]);
    const __m128i q0 = _mm_unpacklo_epi16(b01l, b23l), q1 = _mm_unpackhi_epi16(b01l, b23l);
    const __m128i q2 = _mm_unpacklo_epi16(b01h, b23h), q3 = _mm_unpackhi_epi16(b01h, b23h);
    const __m128i r0 = _mm_unpacklo_epi16(b45l, b67l), r1 = _mm_unpackhi_epi16(b45l, b67l);
    const __m128i r2 = _mm_unpacklo_epi16(b45h, b67h), r3 = _mm_unpackhi_epi16(b45h, b67h);
    uint8_t* o = out + 8 * i;
    store16(o, _mm_unpacklo_epi32(q0, r0));
    store16(o + 16, _mm_unpackhi_epi32(q0, r0));
    store16(o + 32, _mm_unpacklo_epi32(q1, r1));
    store16(o + 48, _mm_unpackhi_epi32(q1, r1));
    store16(o + 64, _mm_unpacklo_epi32(q2, r2));
    store16(o + 80, _mm_unpackhi_epi32(q2, r2));
    store16(o + 96, _mm_unpacklo_epi32(q3, r3));
    store16(o + 112, _mm_unpackhi_epi32(q3, r3));
  }
  return i;
}

// The elements from `first` on: the tail after a vector loop, or all of them. A fixed element size keeps
// the plane offsets in registers and the inner loop unrolled.
template <size_t N>
void unshuffle_rest(const uint8_t* in, uint8_t* out, size_t m, size_t first) {
  for (size_t i = first; i < m; ++i) {
    for (size_t j = 0; j < N; ++j) out[i * N + j] = in[j * m + i];
  }
}

void unshuffle_any(const uint8_t* in, uint8_t* out, size_t m, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    const uint8_t* plane = in + j * m;
    uint8_t* dst = out + j;
    for (size_t i = 0; i < m; ++i) dst[i * n] = plane[i];
  }
}

}  // namespace

void unshuffle_into(std::span<const uint8_t> input, size_t element_size, uint8_t* out) {
  const size_t n = element_size;
  if (input.empty()) return;
  if (n <= 1 || input.size() < n) {
    std::memcpy(out, input.data(), input.size());
    return;
  }
  const size_t m = input.size() / n;
  const size_t whole = m * n;
  switch (n) {
    case 2: unshuffle_rest<2>(input.data(), out, m, 0); break;
    case 4: unshuffle_rest<4>(input.data(), out, m, unshuffle4_sse2(input.data(), out, m)); break;
    case 8: unshuffle_rest<8>(input.data(), out, m, unshuffle8_sse2(input.data(), out, m)); break;
    default: unshuffle_any(input.data(), out, m, n); break;
  }
  if (whole < input.size()) std::memcpy(out + whole, input.data() + whole, input.size() - whole);
}

void unshuffle_in_place(std::span<uint8_t> bytes, size_t element_size) {
  const size_t n = element_size;
  if (n <= 1 || bytes.size() < n) return;
  const size_t m = bytes.size() / n;
  // The planes cut into segments of `seg` bytes: segment i of every plane together are the shuffled bytes
  // of elements i·seg .. (i+1)·seg - 1, so moving each segment to its block (a transpose of whole segments,
  // cycle by cycle) leaves each block to unshuffle through a scratch of its own size. A segment length
  // that divides the plane spares the tails; a few pages keep the moves bulk copies.
  constexpr size_t kSegment = 4096;
  const size_t longest = std::min(kSegment, m);
  size_t seg = longest;
  while (seg > longest / 8 && m % seg != 0) --seg;
  if (m % seg != 0) seg = longest;
  const size_t blocks = m / seg;
  const size_t rest = m - blocks * seg;  // elements after the last whole block
  const size_t whole = blocks * seg;     // bytes of each plane in whole segments
  thread_local std::vector<uint8_t> scratch;
  scratch.resize(n * seg + n * rest + seg);
  uint8_t* block = scratch.data();
  uint8_t* tails = block + n * seg;
  uint8_t* held = tails + n * rest;
  uint8_t* p = bytes.data();
  if (rest != 0) {
    // The planes' last partial segments set apart, and the whole segments closed up behind plane 0's.
    for (size_t j = 0; j < n; ++j) std::memcpy(tails + j * rest, p + j * m + whole, rest);
    for (size_t j = 1; j < n; ++j) std::memmove(p + j * whole, p + j * m, whole);
  }
  // Segment j·blocks + i (plane j, block i) goes to i·n + j.
  const size_t count = n * blocks;
  const auto source_of = [&](size_t t) { return (t % n) * blocks + t / n; };
  std::vector<bool> placed(count, false);
  for (size_t start = 0; start < count; ++start) {
    if (placed[start]) continue;
    placed[start] = true;
    size_t from = source_of(start);
    if (from == start) continue;
    std::memcpy(held, p + start * seg, seg);
    size_t to = start;
    while (from != start) {
      std::memcpy(p + to * seg, p + from * seg, seg);
      placed[from] = true;
      to = from;
      from = source_of(to);
    }
    std::memcpy(p + to * seg, held, seg);
  }
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* at = p + i * n * seg;
    std::memcpy(block, at, n * seg);
    unshuffle_into(std::span<const uint8_t>(block, n * seg), n, at);
  }
  if (rest != 0) unshuffle_into(std::span<const uint8_t>(tails, n * rest), n, p + n * whole);
  // The bytes after the last whole element are where the writer left them.
}

common::ByteBuffer shuffle_filter(std::span<const uint8_t> input, size_t element_size) {
  common::ByteBuffer out(input.size());  // unshuffle_into writes every byte
  unshuffle_into(input, element_size, out.data());
  return out;
}

}  // namespace hdf5
