// IndexSource: where every chunk index is read from, the file's storage with its size of offsets and size
// of lengths.
#pragma once

#include <cstdint>

#include "hdf5/base/storage.h"

namespace hdf5::detail {

struct IndexSource {
  const Storage& storage;
  uint8_t offset_size;
  uint8_t length_size;
};

}  // namespace hdf5::detail
