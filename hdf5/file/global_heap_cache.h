// Parsed global heap collections of one open file by address. Every variable-length string and every
// "DIMENSION_LIST" entry names a collection, and a file usually holds a handful of them for thousands of
// references: each is read and parsed once.
#pragma once

#include <cstdint>

#include "common/shared_cache.h"

namespace hdf5 {
struct GlobalHeapCollection;
}  // namespace hdf5

namespace hdf5::detail {

// Collections overlap freely in a damaged file (any "GCOL" found at a referenced address parses), so what
// the cache holds is capped (each insertion counts the bytes its collection holds); past the cap a
// collection is parsed for each use and then dropped.
inline constexpr uint64_t kGlobalHeapCacheBytes = 64ull << 20;

using GlobalHeapCache = common::SharedCache<uint64_t, GlobalHeapCollection>;

}  // namespace hdf5::detail
