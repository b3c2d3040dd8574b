// The chunk listings of one dataset, kept so that a window read again (or the whole dataset) is listed by
// its chunk index once: the lists of the 32 windows read most recently and the whole listing. Every hit
// hands out the one shared list, never a copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/once_cell.h"
#include "hdf5/chunk_index/chunk_location.h"

namespace hdf5 {

// A listing of stored chunks shared by the location cache and every reader of it; immutable. Reads like
// the vector it holds (an empty listing when made empty).
class SharedLocations {
 public:
  SharedLocations() = default;
  explicit SharedLocations(std::shared_ptr<const std::vector<ChunkLocation>> list) : list_(std::move(list)) {}

  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const ChunkLocation& operator[](size_t i) const { return (*list_)[i]; }
  const ChunkLocation* begin() const { return list_ ? list_->data() : nullptr; }
  const ChunkLocation* end() const { return list_ ? list_->data() + list_->size() : nullptr; }
  // Whether two handles share one list (a cache hit hands out the list it holds).
  bool same_list(const SharedLocations& other) const { return list_ == other.list_; }

 private:
  std::shared_ptr<const std::vector<ChunkLocation>> list_;
};

class ChunkLocationCache {
 public:
  static constexpr size_t kCapacity = 32;
  struct Key {
    uint64_t index_address = 0;
    SmallCoords first, last;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // The list of a window, made the most recent; empty (null) when the window is not cached.
  std::shared_ptr<const std::vector<ChunkLocation>> find(const Key& key);
  // Keeps the list of a window as the most recent, replacing an older list of that window; the least
  // recent window leaves when 32 are kept.
  void insert(const Key& key, std::shared_ptr<const std::vector<ChunkLocation>> list);
  size_t size() const;

  // The whole listing, once one was offered; null before.
  std::shared_ptr<const std::vector<ChunkLocation>> whole() const;
  // Keeps `list` as the whole listing unless one is kept already; returns the one kept.
  std::shared_ptr<const std::vector<ChunkLocation>> offer_whole(std::shared_ptr<const std::vector<ChunkLocation>> list);

 private:
  mutable std::mutex mu_;
  std::list<std::pair<Key, std::shared_ptr<const std::vector<ChunkLocation>>>> lru_;  // front: most recent
  std::shared_ptr<const std::vector<ChunkLocation>> whole_;  // guarded by mu_; set once
};

}  // namespace hdf5
