// The fill value messages: the old form (type 4) and the versioned one (type 5).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct FillValue {
  std::optional<std::vector<uint8_t>> value;  // one element as stored; absent when none or of size 0
  uint8_t defined = 0;                        // 0 or 1
  uint8_t fill_time = 0;                      // 0 on allocation, 1 never, 2 only if set by the user

  bool operator==(const FillValue&) const = default;
};

// Old form: the body of L bytes is a 32-bit size and the value.
Result<FillValue> parse_old_fill_value(ByteCursor& cursor, uint64_t length);
Result<FillValue> parse_fill_value(ByteCursor& cursor);

}  // namespace hdf5
