// ChunkStream: one chunk read as a stream, in the order its planned reads take it, instead of decoded whole
// and held until its last read: what keeps a chunk that holds many reads' worth (every level of a tile, a
// whole record, several records) from costing its decoded size for as long as it is read. Only for chunks
// whose pipeline streams: deflate, with shuffle before it or not, and Fletcher-32 first or last or not,
// each the built-in filter (the filter mask may pass over shuffle or Fletcher-32), and for reads that come
// in increasing order of the chunk's bytes, each past the last, but for a few passes through the chunk
// again from its start.
//
// Before the first bytes are handed out, one pass reads the whole stream and takes nothing from it: the
// Fletcher-32 sum over the stored bytes, the zlib header as the whole-chunk decoder accepts it, the DEFLATE
// data to its end, its Adler-32 trailer and a decoded length of exactly the chunk's size. The same pass
// leaves one stream at the start of each shuffle byte plane, which then advance together window by
// window. A chunk that is not clean in every respect, or a window the stream cannot give (behind where
// it stands), is read whole by the filters as before, so that every read returns and fails as it did.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/byte_buffer.h"
#include "hdf5/base/storage.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/selection.h"

namespace hdf5::detail {

class InflateStream;

class ChunkStream {
 public:
  // A stream of the chunk at `location` for reads of `runs` (byte ranges of its decoded bytes, in the
  // order they will be read); null where the chunk's pipeline or the runs do not stream.
  static std::shared_ptr<ChunkStream> of(const Dataset& dataset, const ChunkLocation& location,
                                         std::vector<ByteRange> runs);
  ~ChunkStream();

  // The chunk's size decoded.
  uint64_t decoded_bytes() const { return full_; }
  // The checking pass, once: whether the chunk streams. Later calls return its verdict.
  bool prepare();
  // The decoded bytes of `run`, or nothing where the stream cannot give them: the caller then reads the
  // chunk whole.
  std::optional<common::ByteBuffer> take(const ByteRange& run);
  // Produces the next planned run's bytes ahead of its read, unless one is waiting already.
  void produce_ahead();
  // Bytes taken and copied out of, for the next run to be produced into.
  void give_back(common::ByteBuffer&& bytes);

 private:
  ChunkStream() = default;
  bool prepare_locked();
  std::optional<common::ByteBuffer> produce_locked(const ByteRange& run);
  // Where `run` lies among the planned runs not taken yet; runs_.size() when it is none of them.
  size_t planned_index(const ByteRange& run) const;
  void after_last_locked();

  std::mutex mu_;
  enum class State { Fresh, Ready, Failed } state_ = State::Fresh;
  const Storage* storage_ = nullptr;
  std::shared_ptr<const Storage> storage_owner_;
  std::shared_ptr<const Storage> held_;  // a small chunk's stored bytes, read once
  uint64_t address_ = 0;
  uint64_t stored_ = 0;     // stored bytes, the Fletcher-32 sum included
  uint64_t full_ = 0;       // decoded bytes
  uint64_t shuffle_ = 1;    // bytes per shuffled element; 1: not shuffled
  // Where a Fletcher-32 sum lies: none, after the stored bytes, or after the decoded bytes (then inflated
  // with them, and shuffled with them when they are).
  enum class Sum { None, Stored, Decoded } sum_ = Sum::None;
  uint64_t inflated_ = 0;   // bytes the stream inflates to
  uint64_t plane_ = 0;      // bytes per shuffle plane: inflated_ / shuffle_
  std::vector<ByteRange> runs_;
  size_t next_run_ = 0;     // the first run not produced yet
  std::optional<std::pair<ByteRange, common::ByteBuffer>> ahead_;
  size_t passes_ = 1;       // times the planned runs go through the chunk from its start
  std::vector<std::unique_ptr<InflateStream>> planes_;
  // Copies of the planes at their starts, for a run behind them; kept only where a later pass needs them.
  std::vector<std::unique_ptr<InflateStream>> origin_;
  common::ByteBuffer spare_;
  uint64_t at_ = 0;         // the next element (byte, unshuffled) the planes give
};

}  // namespace hdf5::detail
