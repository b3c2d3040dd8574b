// StoredChunks: the stored chunks of one chunked dataset by their place in the chunk grid, listed once,
// for a caller that plans its reads ahead: which chunks each read will decode, under the keys the file's
// decoded-chunk cache knows them by (to pin them there), and the decoding of one ahead of its read.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/axis_selection.h"
#include "hdf5/dataset/dataset.h"

namespace hdf5 {

struct GridCoordsHash {
  size_t operator()(const SmallCoords& c) const { return c.hash(0x9e3779b97f4a7c15ull); }
};

class StoredChunks {
 public:
  // Nothing stored for a dataset that is not chunked or was never written; an error where the chunk index
  // cannot be listed or the layout is unfit to read (the reads meet the same error).
  static Result<StoredChunks> of(const Dataset& dataset);

  // The stored chunks a read of `selection` decodes: those of its window, each once; none for a selection
  // of no element. An error where the read would fail before it touches a chunk.
  Result<std::vector<const ChunkLocation*>> read_by(const common::Selection& selection) const;

  // The key of a chunk in the file's decoded-chunk cache.
  ChunkKey key(const ChunkLocation& location) const;
  // The decoded size of one chunk in bytes.
  uint64_t chunk_bytes() const { return chunk_bytes_; }
  size_t size() const { return locations_.size(); }

  // Decodes the chunk into the cache while the cache has it pinned (ChunkCache::decode_if_pinned); a
  // failure is left for its read to meet and report.
  void decode_ahead(const ChunkLocation& location) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::vector<uint64_t> chunk_;  // chunk dimensions, one per dataset axis
  uint64_t chunk_bytes_ = 0;
  SharedLocations locations_;
  std::unordered_map<SmallCoords, size_t, GridCoordsHash> by_grid_;  // chunk grid coordinates -> location
};

}  // namespace hdf5
