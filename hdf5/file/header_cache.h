// Parsed, resolved object headers of one open file by address. Entries are never evicted: groups,
// datasets and attributes of one object share one parsed header.
#pragma once

#include <cstdint>

#include "common/shared_cache.h"

namespace hdf5 {
struct ObjectHeader;
}  // namespace hdf5

namespace hdf5::detail {

using HeaderCache = common::SharedCache<uint64_t, ObjectHeader>;

}  // namespace hdf5::detail
