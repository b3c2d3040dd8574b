/*
 * Turns an overflow in a sum or product of sizes into an InvalidData error carrying the caller's
 * label, so a wrapped size never goes on as a result.
 */
#include "hdf5/base/overflow.h"

#include <optional>

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5 {

Hdf5Error overflow_error(std::string_view label) {
  return Hdf5Error::InvalidData(fmt::format("{} exceeds platform usize capacity", label));
}

namespace {

// Tests presence, not truth: a result of 0 passes, while 2^63 times 2 arrives as nullopt and
// becomes the error.
Result<uint64_t> labeled(std::optional<uint64_t> value, std::string_view label) {
  if (!value) return common::err(overflow_error(label));
  return *value;
}

}  // namespace

Result<uint64_t> checked_add_labeled(uint64_t a, uint64_t b, std::string_view label) {
  return labeled(common::checked_add(a, b), label);
}

Result<uint64_t> checked_mul_labeled(uint64_t a, uint64_t b, std::string_view label) {
  return labeled(common::checked_mul(a, b), label);
}

Result<uint64_t> checked_product_labeled(std::span<const uint64_t> values, std::string_view label) {
  return labeled(common::checked_product(values), label);
}

}  // namespace hdf5
