// ChunkCache: the decoded chunks of one file, shared by all its datasets, and the one place a chunk
// reader asks for them. A thin composition of the four jobs, each in its own file:
//   DecodedChunkLru (decoded_chunk_lru.h)  the LRU with a slot limit and a byte budget;
//   SingleDecoder   (single_decoder.h)     the chunks being decoded now: one decoder per chunk, the
//                                          other askers wait for it;
//   ChunkPins       (chunk_pins.h)         the pins a read plan sets, which keep chunks outside the
//                                          budget until their reads are done;
//   BufferPool      (buffer_pool.h)        spare buffers of chunks let go of, for the next decoders.
// One mutex guards the first three together; the pool has its own, since the bytes it shares give their
// buffer back from anywhere. Besides the four jobs the cache keeps the streams of the pinned chunks a plan
// reads as streams (set_stream, dataset/detail/chunk_stream.h). The cache is the file's own: only the
// dataset's chunk reads (dataset/detail/read_chunk.cpp) key, fill and let go of it; any other caller reads
// its figures through Hdf5File::chunk_cache_stats.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/byte_buffer.h"
#include "hdf5/file/buffer_pool.h"
#include "hdf5/file/chunk_key.h"
#include "hdf5/file/chunk_pins.h"
#include "hdf5/file/decoded_chunk_lru.h"
#include "hdf5/file/single_decoder.h"

namespace hdf5::detail {

class ChunkStream;

class ChunkCache {
 public:

  // `slots` 0 means kDefaultChunkCacheSlots; `bytes_max` 0 disables caching (the in-flight table still works).
  ChunkCache(uint64_t slots, uint64_t bytes_max, std::shared_ptr<ChunkCacheWatch> watch = nullptr,
             uint64_t streamed_chunk_bytes = kDefaultStreamedChunkBytes);
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  using Decoder = std::function<Result<common::ByteBuffer>()>;

  // A buffer of exactly n bytes for a decoder to overwrite whole (BufferPool::take). The buffers of decoded
  // chunks whose last reader let go of them are kept, a few at a time and up to a byte bound, for the
  // next chunks of the same size: a dataset's chunks all have one size, so reading one chunk after another
  // decodes each into the buffer of one let go of before.
  common::ByteBuffer take_buffer(size_t n) { return buffers_->take(n); }
  // Offers a buffer done with (a decoder's scratch of a chunk's size) to the next take_buffer.
  void give_buffer(common::ByteBuffer&& buffer) { buffers_->give(std::move(buffer)); }
  // Counts of take_buffer calls that made a new buffer and that reused one.
  uint64_t buffers_made() const { return buffers_->made(); }
  uint64_t buffers_reused() const { return buffers_->reused(); }
  size_t spare_buffer_count() const { return buffers_->spare_count(); }

  // The cached bytes of `key`, or the result of `decode` run on this thread while any other thread asking
  // for the same key waits. A failed decode is not cached; each waiter then decodes in turn. Never throws:
  // an exception out of `decode` becomes an error.
  Result<SharedBytes> get_or_decode(const ChunkKey& key, const Decoder& decode);
  // get_or_decode for a chunk decoded ahead of its reads: only while it is pinned. Null bytes, and no
  // decode, once no read is left to pin it: what a decode that got there late must not redo.
  Result<SharedBytes> decode_if_pinned(const ChunkKey& key, const Decoder& decode);

  // Pinning: a read plan pins each chunk it will read with the number of its reads that touch it. A pinned
  // chunk, once decoded or found, is kept outside the byte budget and the slot limit until the last of
  // those reads unpins it; then it goes (it is not put into the budget either). So a chunk is decoded
  // once for all its planned reads whatever the budget and whatever the timing.
  void pin(const ChunkKey& key, uint64_t uses);
  // One use of a pinned chunk is over: `uses` fewer (all when more).
  void unpin(const ChunkKey& key, uint64_t uses = 1);
  // Pins currently in force.
  size_t pinned_count() const;

  // A pinned chunk read as a stream by its planned reads (chunk_stream.h) rather than decoded whole: kept
  // beside its pin and let go of with it. Nothing is kept for a chunk that is not pinned.
  void set_stream(const ChunkKey& key, std::shared_ptr<ChunkStream> stream);
  std::shared_ptr<ChunkStream> stream(const ChunkKey& key) const;
  size_t stream_count() const;
  // Whether a chunk of `decoded_bytes` is large enough to be read as a stream (OpenOptions).
  bool streams_chunk_of(uint64_t decoded_bytes) const { return decoded_bytes >= streamed_chunk_bytes_; }

  // The pinned chunks decoded and kept now, and their bytes.
  size_t held_count() const;
  uint64_t held_bytes() const;
  // The most bytes held at once since the cache was made.
  uint64_t held_bytes_peak() const;

  uint64_t bytes_used() const;
  uint64_t bytes_max() const { return lru_.bytes_max(); }
  uint64_t slots() const { return lru_.slots(); }
  size_t entry_count() const;
  bool contains(const ChunkKey& key) const;
  size_t in_flight_count() const;

 private:
  Result<SharedBytes> lookup_or_decode(const ChunkKey& key, const Decoder& decode, bool only_if_pinned);

  mutable std::mutex mu_;  // guards lru_, decoders_ and pins_
  DecodedChunkLru lru_;
  SingleDecoder decoders_;
  ChunkPins pins_;
  std::unordered_map<ChunkKey, std::shared_ptr<ChunkStream>, ChunkKeyHash> streams_;
  // Shared with the deleters of the bytes handed out, which may outlive the cache.
  const std::shared_ptr<BufferPool> buffers_;
  const uint64_t streamed_chunk_bytes_;
};

}  // namespace hdf5::detail
