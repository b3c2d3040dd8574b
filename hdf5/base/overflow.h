// Overflow-tested arithmetic on sizes and counts taken from a file: each refusal names what overflowed.
// The tests themselves are common/checked.h; these turn an overflow into the reader's error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "hdf5/base/error.h"
#include "hdf5/base/result.h"

namespace hdf5 {

// "{label} exceeds platform usize capacity"
Hdf5Error overflow_error(std::string_view label);
Result<uint64_t> checked_add_labeled(uint64_t a, uint64_t b, std::string_view label);
Result<uint64_t> checked_mul_labeled(uint64_t a, uint64_t b, std::string_view label);
Result<uint64_t> checked_product_labeled(std::span<const uint64_t> values, std::string_view label);

}  // namespace hdf5
