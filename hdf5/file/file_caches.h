// The caches an open file keeps behind its handle: parsed object headers, datasets by path, global heap
// collections, the links of groups and the blocks of fractal heaps. Each guards its contents with its own
// lock; none holds the file.
// The decoded-chunk cache is the file's too, but only the dataset's chunk reads reach it (chunk_cache.h),
// through chunk_cache() below.
#pragma once

#include <cstdint>
#include <memory>

#include "hdf5/file/dataset_cache.h"
#include "hdf5/file/file.h"
#include "hdf5/file/global_heap_cache.h"
#include "hdf5/file/header_cache.h"
#include "hdf5/file/heap_block_cache.h"
#include "hdf5/file/link_cache.h"
#include "hdf5/format/global_heap.h"

namespace hdf5::detail {

struct FileCaches {
  explicit FileCaches(std::shared_ptr<const Storage> storage) : heap_blocks(std::move(storage)) {}

  HeaderCache header_cache;
  DatasetCache dataset_cache;
  GlobalHeapCache global_heap_cache{kGlobalHeapCacheBytes};
  LinkCache link_cache;
  const HeapBlockCache heap_blocks;
};

// The reader's way to an open file's caches.
struct FileInside {
  static FileCaches& caches(const Hdf5File& file) { return *file.caches_; }
  static ChunkCache& chunk_cache(const Hdf5File& file) { return *file.chunk_cache_; }
};

// The file's metadata caches.
inline FileCaches& file_caches(const Hdf5File& file) { return FileInside::caches(file); }
// The file's decoded-chunk cache: for the dataset's chunk reads alone (dataset/detail/read_chunk.cpp).
inline ChunkCache& chunk_cache(const Hdf5File& file) { return FileInside::chunk_cache(file); }

// The collection at `address` of an open file, read and parsed on its first use and shared after.
Result<std::shared_ptr<const GlobalHeapCollection>> global_heap_collection(const Hdf5File& file, uint64_t address);

}  // namespace hdf5::detail
