// ChunkCache: the decoded chunks of one file, shared by all its datasets. An LRU with a slot limit and a
// byte budget, plus a table of chunks being decoded right now, so that concurrent requests for one chunk
// wait for a single decoder instead of decoding it twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_buffer.h"
#include "hdf5/chunk_index/chunk_location.h"

namespace hdf5 {

using SharedBytes = std::shared_ptr<const common::ByteBuffer>;

// A chunk of one dataset: two datasets whose indexes name one chunk address still decode it each with its
// own type and filters, so the dataset (its object header address) is part of the key.
struct ChunkKey {
  uint64_t index_address = 0;
  SmallCoords offsets;
  uint64_t dataset = 0;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const {
    return k.offsets.hash((k.index_address ^ (k.dataset * 0xc2b2ae3d27d4eb4full)) * 0x9e3779b97f4a7c15ull);
  }
};

// The decoded-chunk cache of a file opened without options of the caller's: a budget of 64 MiB and 521
// slots, the sizes the netCDF library gives its own chunk cache.
inline constexpr uint64_t kDefaultChunkCacheBytes = uint64_t{64} << 20;
inline constexpr uint64_t kDefaultChunkCacheSlots = 521;

// What a caller learns of a file's decoded-chunk cache while the file is open: the most bytes of decoded
// chunks pinned or held at once, over the file's life (what tests bound a read plan's holding by).
struct ChunkCacheWatch {
  std::atomic<uint64_t> held_peak{0};
};

class ChunkCache {
 public:

  // `slots` 0 means kDefaultChunkCacheSlots; `bytes_max` 0 disables caching (the in-flight table still works).
  ChunkCache(uint64_t slots, uint64_t bytes_max, std::shared_ptr<ChunkCacheWatch> watch = nullptr);
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  using Decoder = std::function<Result<common::ByteBuffer>()>;

  // A buffer of exactly n bytes for a decoder to overwrite whole: one a decoded chunk of that size left
  // behind when it was let go of (its old bytes, not zeros), or else a new one, unwritten. Decoded chunks are kept
  // for reuse when their last reader drops them, a few at a time and up to a byte bound, until the last
  // hold closes; the walk lets go of chunks exactly the size of the ones it decodes next. A request no
  // spare fits lets go of the oldest spare.
  common::ByteBuffer take_buffer(size_t n);
  // Offers a buffer done with (a decoder's scratch of a chunk's size) to the next take_buffer.
  void give_buffer(common::ByteBuffer&& buffer);
  // Counts of take_buffer calls that made a new buffer and that reused one.
  uint64_t buffers_made() const;
  uint64_t buffers_reused() const;
  size_t spare_buffer_count() const;
  struct Spares;

  // The cached bytes of `key`, or the result of `decode` run on this thread while any other thread asking
  // for the same key waits. A failed decode is not cached; each waiter then decodes in turn. Never throws:
  // an exception out of `decode` becomes an error.
  // `extents` are the chunk's dimensions, kept with a held chunk for release_held.
  Result<SharedBytes> get_or_decode(const ChunkKey& key, const Decoder& decode,
                                    std::span<const uint64_t> extents = {});
  // get_or_decode for a chunk decoded ahead of its reads: only while it is pinned. Null bytes, and no
  // decode, once no read is left to pin it: what a decode that got there late must not redo.
  Result<SharedBytes> decode_if_pinned(const ChunkKey& key, const Decoder& decode,
                                       std::span<const uint64_t> extents = {});

  // Pinning: a read plan pins each chunk it will read with the number of its reads that touch it. A pinned
  // chunk, once decoded or found, is kept outside the byte budget and the slot limit until the last of
  // those reads unpins it; then it goes (it is not put into the budget either). So a chunk is decoded
  // once for all its planned reads whatever the budget and whatever the timing.
  void pin(const ChunkKey& key, uint64_t uses);
  // One use of a pinned chunk is over: `uses` fewer (all when more).
  void unpin(const ChunkKey& key, uint64_t uses = 1);
  // Pins currently in force.
  size_t pinned_count() const;

  // Holding: while at least one hold is open, every chunk decoded or found here is also kept in a table of
  // its own, outside the byte budget and the slot limit, until it is released or the last hold closes. A
  // pass that will come back to its chunks opens a hold, so that each chunk is decoded once whatever the
  // budget, and lets go of what it has passed.
  void open_hold();
  void close_hold();
  // Lets go of the held chunks of `dataset` that end at or before ends[i] on every axis i that `ends`
  // names (axes beyond it are not constrained).
  void release_held(uint64_t dataset, std::span<const uint64_t> ends);
  size_t held_count() const;
  uint64_t held_bytes() const;
  // The most bytes held at once since the cache was made.
  uint64_t held_bytes_peak() const;

  uint64_t bytes_used() const;
  uint64_t bytes_max() const { return bytes_max_; }
  uint64_t slots() const { return slots_; }
  size_t entry_count() const;
  bool contains(const ChunkKey& key) const;
  size_t in_flight_count() const;

 private:
  struct InFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct Entry {
    ChunkKey key;
    SharedBytes bytes;
  };
  struct Held {
    SharedBytes bytes;
    SmallCoords extents;
  };
  using Lru = std::list<Entry>;  // front: most recently used

  Result<SharedBytes> lookup_or_decode(const ChunkKey& key, const Decoder& decode, std::span<const uint64_t> extents,
                                       bool only_if_pinned);
  bool keeps_locked(const ChunkKey& key) const { return holds_ != 0 || pins_.count(key) != 0; }
  void insert_locked(const ChunkKey& key, const SharedBytes& bytes);
  void evict_lru_locked();
  void hold_locked(const ChunkKey& key, const SharedBytes& bytes, std::span<const uint64_t> extents);
  void finish(const ChunkKey& key, const std::shared_ptr<InFlight>& flight) noexcept;

  const uint64_t slots_;
  const uint64_t bytes_max_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<ChunkKey, Lru::iterator, ChunkKeyHash> entries_;
  std::unordered_map<ChunkKey, std::shared_ptr<InFlight>, ChunkKeyHash> in_flight_;
  uint64_t bytes_used_ = 0;
  size_t holds_ = 0;
  std::unordered_map<ChunkKey, Held, ChunkKeyHash> held_;
  uint64_t held_bytes_ = 0;
  uint64_t held_peak_ = 0;
  std::unordered_map<ChunkKey, uint64_t, ChunkKeyHash> pins_;
  std::shared_ptr<ChunkCacheWatch> watch_;
  // Shared with the deleters of the bytes handed out, which may outlive the cache.
  std::shared_ptr<Spares> spares_;
};

}  // namespace hdf5
