// Checked size arithmetic: untrusted counts and offsets never overflow silently. The one place that spells
// the overflow tests; hdf5/base/overflow.h adds the labelled refusals of the HDF5 reader on top.
#pragma once

#include <cstdint>
#include <optional>

namespace common {

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_sub(uint64_t a, uint64_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

// The same where a result too large to hold stands for "more than any file holds": UINT64_MAX.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return checked_add(a, b).value_or(UINT64_MAX); }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return checked_mul(a, b).value_or(UINT64_MAX); }

// Product of all values, or nullopt on overflow. An empty range gives 1.
template <typename Range>
std::optional<uint64_t> checked_product(const Range& values) {
  uint64_t r = 1;
  for (auto v : values) {
    if (__builtin_mul_overflow(r, static_cast<uint64_t>(v), &r)) return std::nullopt;
  }
  return r;
}

}  // namespace common
