#include "hdf5/base/overflow.h"

#include <fmt/format.h>

namespace hdf5 {

Hdf5Error overflow_error(std::string_view label) {
  return Hdf5Error::InvalidData(fmt::format("{} exceeds platform usize capacity", label));
}

Result<uint64_t> checked_add_labeled(uint64_t a, uint64_t b, std::string_view label) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return common::err(overflow_error(label));
  return r;
}

Result<uint64_t> checked_mul_labeled(uint64_t a, uint64_t b, std::string_view label) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return common::err(overflow_error(label));
  return r;
}

Result<uint64_t> checked_product_labeled(std::span<const uint64_t> values, std::string_view label) {
  uint64_t r = 1;
  for (uint64_t v : values) {
    if (__builtin_mul_overflow(r, v, &r)) return common::err(overflow_error(label));
  }
  return r;
}

}  // namespace hdf5
