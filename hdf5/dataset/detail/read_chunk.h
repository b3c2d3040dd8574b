// One chunk of a chunked dataset through the file's decoded-chunk cache: the key the cache names it by
// (one way for every read of the dataset), its pins for the reads a plan declared, the stream a plan set
// up for it, and its decoded bytes, read from its stored bytes and the filter pipeline on a miss.
#pragma once

#include <cstdint>
#include <memory>

#include "hdf5/base/shared_bytes.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

class ChunkStream;

// The decoded bytes of one chunk through the file's chunk cache. IfPinned: only while the cache has the
// chunk pinned (null bytes otherwise), for a decode ahead of the chunk's reads.
enum class ChunkRead { Always, IfPinned };
Result<SharedBytes> read_chunk(const Dataset& dataset, const ChunkLocation& location,
                               ChunkRead mode = ChunkRead::Always);

// Pins a chunk in the file's cache for `uses` reads to come (ChunkCache::pin), and lets one go: for the
// read plans that pin through StoredChunks.
void pin_chunk(const Dataset& dataset, const ChunkLocation& location, uint64_t uses);
void unpin_chunk(const Dataset& dataset, const ChunkLocation& location);

// Keeps `stream` for the chunk's planned reads, when the file reads chunks of its size as streams; whether
// it does.
bool set_chunk_stream(const Dataset& dataset, const ChunkLocation& location, std::shared_ptr<ChunkStream> stream);
// The stream a read plan set up for one of its chunks (StoredChunks::stream), while the chunk is pinned;
// null for every other chunk.
std::shared_ptr<ChunkStream> chunk_stream(const Dataset& dataset, const ChunkLocation& location);

}  // namespace hdf5::detail
