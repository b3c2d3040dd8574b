// ChunkKey: how the decoded-chunk cache and its parts name one chunk of a file; the bytes they hand out
// are SharedBytes (base/shared_bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hdf5/base/shared_bytes.h"
#include "hdf5/chunk_index/chunk_location.h"

namespace hdf5::detail {

// A chunk of one dataset: two datasets whose indexes name one chunk address still decode it each with its
// own type and filters, so the dataset (its object header address) is part of the key.
struct ChunkKey {
  uint64_t index_address = 0;
  SmallCoords offsets;
  uint64_t dataset = 0;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const {
    return k.offsets.hash((k.index_address ^ (k.dataset * 0xc2b2ae3d27d4eb4full)) * 0x9e3779b97f4a7c15ull);
  }
};

}  // namespace hdf5::detail
