#include "apps/velmora/memory_policy.h"

#include <malloc.h>

namespace velmora {

bool map_large_buffers() {
  // A threshold set by the program is no longer moved by the allocator.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
}

}  // namespace velmora
