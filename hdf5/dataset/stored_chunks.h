// StoredChunks: the stored chunks of one chunked dataset for a caller that plans its reads ahead: which
// chunks each read will take and decode (looked up by grid place in the dataset's one whole listing, the
// listing its reads use too), handed to the read as PlannedChunks so that it works out neither again,
// their pins in the file's decoded-chunk cache, and the decoding of one ahead of its read. The caller
// names chunks by the locations handed out here and never sees the cache or its keys.
#pragma once

#include <cstdint>
#include <span>
#include <memory>
#include <optional>
#include <vector>

#include "common/axis_selection.h"
#include "hdf5/dataset/dataset.h"

namespace hdf5 {

namespace detail {
class ChunkListing;
}  // namespace detail

struct ChunkLocation;

// What a declared read takes: the chunks handed to it, and those of them it decodes.
struct ChunksOfRead {
  std::shared_ptr<const PlannedChunks> planned;  // null for a selection of no element
  // Each once, named by the dataset's whole listing, less those a unit-step read takes from the file as
  // stored (stored_as_decoded).
  std::vector<const ChunkLocation*> decoded;
  // Beside each decoded chunk, the bytes of it the read takes (offset and length in its decoded bytes),
  // for a unit-step read; none for other reads.
  struct Run {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<std::optional<Run>> runs;
};

class StoredChunks {
 public:
  // Nothing stored for a dataset that is not chunked or was never written; an error where the chunk index
  // cannot be listed or the layout is unfit to read (the reads meet the same error).
  static Result<StoredChunks> of(const Dataset& dataset);

  // The stored chunks a read of `selection` takes and decodes; none for a selection of no element. An
  // error where the read would fail before it touches a chunk. The decoded locations stay valid while this
  // lives, and name one chunk each.
  Result<ChunksOfRead> read_by(const common::Selection& selection) const;
  size_t size() const;

  // `uses` reads of the chunk to come: it is kept once decoded until the last of them is over.
  void pin(const ChunkLocation& location, uint64_t uses) const;
  // One of those reads is over.
  void unpin(const ChunkLocation& location) const;
  // Decodes the chunk into the cache while it is pinned; a failure is left for its read to meet and report.
  // For a chunk read as a stream, the stream's checking pass instead.
  void decode_ahead(const ChunkLocation& location) const;

  // The planned reads of a chunk take `runs` of it, in this order: where they are more than one, each past
  // the one before, and the chunk's filters allow it, the chunk is read as a stream, one run after
  // another, instead of decoded whole and held for all of them (what a read returns or how it fails does
  // not change). Call before pinning it; the stream goes with its last pin. Whether it streams.
  bool stream(const ChunkLocation& location, std::span<const ChunksOfRead::Run> runs) const;
  // A chunk read as a stream: its next run decoded ahead of the read that takes it.
  void produce_ahead(const ChunkLocation& location) const;
  // Whether the chunk is read as a stream now.
  bool streamed(const ChunkLocation& location) const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const detail::ChunkListing> listing_;
};

}  // namespace hdf5
