// The dataspace message (type 1): the shape of a dataset or attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

enum class DataspaceKind : uint8_t { Scalar, Simple, Null };

struct Dataspace {
  std::vector<uint64_t> dims;  // current size of each dimension, in file order
  // One maximum per dimension when the message carries them; all ones of the length width means unlimited.
  std::optional<std::vector<uint64_t>> max_dims;
  DataspaceKind kind = DataspaceKind::Scalar;
  uint8_t rank = 0;

  // Decodes a body of L bytes; the cursor ends L bytes past its start.
  static Result<Dataspace> parse(ByteCursor& cursor, uint8_t length_size, uint64_t length);

  // The product of `dims` (nullopt when it overflows); without dims 1 for a scalar and 0 for null.
  std::optional<uint64_t> element_count() const;

  bool operator==(const Dataspace&) const = default;
};

}  // namespace hdf5
