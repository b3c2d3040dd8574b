#include "hdf5/filters/shuffle.h"

#include <cstring>

namespace hdf5 {

namespace {

// Fixed element sizes let the compiler keep the n plane pointers in registers and unroll the inner loop;
// 4 and 8 are the float and double cases that dominate real files.
template <size_t N>
void unshuffle_fixed(const uint8_t* in, uint8_t* out, size_t m) {
  const uint8_t* planes[N];
  for (size_t j = 0; j < N; ++j) planes[j] = in + j * m;
  for (size_t i = 0; i < m; ++i) {
    uint8_t* element = out + i * N;
    for (size_t j = 0; j < N; ++j) element[j] = planes[j][i];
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

std::vector<uint8_t> shuffle_filter(std::span<const uint8_t> input, size_t element_size) {
  const size_t n = element_size;
  if (n <= 1 || input.size() < n) return std::vector<uint8_t>(input.begin(), input.end());
  const size_t m = input.size() / n;
  const size_t whole = m * n;
  std::vector<uint8_t> out(input.size());
  switch (n) {
    case 2: unshuffle_fixed<2>(input.data(), out.data(), m); break;
    case 4: unshuffle_fixed<4>(input.data(), out.data(), m); break;
    case 8: unshuffle_fixed<8>(input.data(), out.data(), m); break;
    default: unshuffle_any(input.data(), out.data(), m, n); break;
  }
  if (whole < input.size()) std::memcpy(out.data() + whole, input.data() + whole, input.size() - whole);
  return out;
}

}  // namespace hdf5
