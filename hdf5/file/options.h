// OpenOptions: how a caller opens an HDF5 file: the filters it brings, the bounds of the file's
// decoded-chunk cache and the watches tests read it through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "hdf5/base/storage.h"
#include "hdf5/filters/registry.h"

namespace hdf5 {

// The decoded-chunk cache of a file opened without options of the caller's: a budget of 64 MiB and 521
// slots, the sizes the netCDF library gives its own chunk cache.
inline constexpr uint64_t kDefaultChunkCacheBytes = uint64_t{64} << 20;
inline constexpr uint64_t kDefaultChunkCacheSlots = 521;
// The smallest decoded chunk that planned reads take as a stream. A smaller chunk is decoded whole and held
// for its reads: holding it costs less than the stream's two passes through its bytes (netCDF-C's default
// chunks of 10 to 13 MB framed about 20 % faster so), while a larger one (WRF's quarter-plane tiles, whole
// records) holds more than the walk itself and, decoded whole, keeps one worker on it alone.
inline constexpr uint64_t kDefaultStreamedChunkBytes = uint64_t{16} << 20;

// What a caller learns of a file's decoded-chunk cache while the file is open: the most bytes of decoded
// chunks pinned at once, over the file's life (what tests bound a read plan's holding by).
struct ChunkCacheWatch {
  std::atomic<uint64_t> held_peak{0};
};

struct OpenOptions {
  // The caller's registry moves into the handle; without one the handle gets the built-in filters.
  std::optional<FilterRegistry> filters;
  uint64_t chunk_cache_bytes = kDefaultChunkCacheBytes;
  uint64_t chunk_cache_slots = kDefaultChunkCacheSlots;  // 0 also means the default
  // Chunks of at least this many decoded bytes are read as streams by planned reads (chunk_stream.h).
  uint64_t streamed_chunk_bytes = kDefaultStreamedChunkBytes;
  // Told what the decoded-chunk cache holds at most (tests); none by default.
  std::shared_ptr<ChunkCacheWatch> chunk_cache_watch;
  // Told of every read the file's storage makes once the superblock is found (tests); none by default.
  std::shared_ptr<StorageWatch> storage_watch;
};

}  // namespace hdf5
