// ChunkCache: the decoded chunks of one file, shared by all its datasets. An LRU with a slot limit and a
// byte budget, plus a table of chunks being decoded right now, so that concurrent requests for one chunk
// wait for a single decoder instead of decoding it twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hdf5/chunk_index/chunk_location.h"

namespace hdf5 {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct ChunkKey {
  uint64_t index_address = 0;
  SmallCoords offsets;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const { return k.offsets.hash(k.index_address * 0x9e3779b97f4a7c15ull); }
};

class ChunkCache {
 public:
  static constexpr uint64_t kDefaultSlots = 521;

  // `slots` 0 means the default of 521; `bytes_max` 0 disables caching (the in-flight table still works).
  ChunkCache(uint64_t slots, uint64_t bytes_max);
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  using Decoder = std::function<Result<std::vector<uint8_t>>()>;

  // The cached bytes of `key`, or the result of `decode` run on this thread while any other thread asking
  // for the same key waits. A failed decode is not cached; each waiter then decodes in turn. Never throws:
  // an exception out of `decode` becomes an error.
  Result<SharedBytes> get_or_decode(const ChunkKey& key, const Decoder& decode);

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
  using Lru = std::list<Entry>;  // front: most recently used

  void insert_locked(const ChunkKey& key, const SharedBytes& bytes);
  void evict_lru_locked();
  void finish(const ChunkKey& key, const std::shared_ptr<InFlight>& flight) noexcept;

  const uint64_t slots_;
  const uint64_t bytes_max_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<ChunkKey, Lru::iterator, ChunkKeyHash> entries_;
  std::unordered_map<ChunkKey, std::shared_ptr<InFlight>, ChunkKeyHash> in_flight_;
  uint64_t bytes_used_ = 0;
};

}  // namespace hdf5
