// Where velmora's large buffers come from: mappings of their own, given back to the system when freed.
//
// A frame holds blocks of megabytes for a short while each (decoded chunks, the stored bytes of a chunk
// being inflated, planes of values). glibc's malloc serves such a block as a mapping of its own only
// until one is freed; from then on it raises its threshold to the size of the block freed (up to 32 MiB)
// and carves the next blocks from its heaps, one per worker thread, which keep the memory freed in them.
// The process then stays as large as the most its heaps ever held, and more so the more workers decode
// at once, rather than as large as what it holds.
#pragma once

#include <cstddef>

namespace velmora {

// Blocks of this many bytes or more are mappings of their own.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// Fixes the allocator's threshold at kOwnMappingBytes for the rest of the process, before its first large
// block. Whether the allocator took it (one without such a setting, a sanitizer's, keeps its own way).
bool map_large_buffers();

}  // namespace velmora
