// The chunk listings of one dataset, kept so that a window read again (or the whole dataset) is listed by
// its chunk index once: the lists of the 32 windows read most recently and the whole listing, in which
// each chunk is found by its place in the chunk grid; once the whole listing is made, a window is looked
// up in it instead of walking the index again. Every hit hands out the one shared list, never a copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/once_cell.h"
#include "hdf5/chunk_index/chunk_location.h"

namespace hdf5::detail {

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

struct GridCoordsHash {
  size_t operator()(const SmallCoords& c) const { return c.hash(0x9e3779b97f4a7c15ull); }
};

// Every stored chunk of a dataset, each found by its place in the chunk grid.
class ChunkListing {
 public:
  // `chunk`: the chunk dimensions, one per dataset axis.
  ChunkListing(std::shared_ptr<const std::vector<ChunkLocation>> list, std::span<const uint64_t> chunk);

  const SharedLocations& locations() const { return locations_; }
  // The chunks whose grid places lie in the window (first to last on every axis), in the order a listing
  // of the window by the index gives them: row-major by grid place for the indexes a window is listed from
  // cell by cell (`Order::Grid`: the arrays and the implicit index), in listing order for the trees, whose
  // walk keeps what lies in the window (`Order::Listing`). Nothing for a window of fewer axes than the
  // dataset.
  enum class Order { Grid, Listing };
  std::vector<const ChunkLocation*> in_window(const ChunkWindow& window, Order order) const;

 private:
  SharedLocations locations_;
  std::vector<uint64_t> chunk_;
  std::unordered_map<SmallCoords, size_t, GridCoordsHash> by_grid_;  // grid coordinates -> listing index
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
  std::shared_ptr<const ChunkListing> whole() const;
  // Keeps `list` as the whole listing unless one is kept already; returns the one kept.
  std::shared_ptr<const ChunkListing> offer_whole(std::shared_ptr<const std::vector<ChunkLocation>> list,
                                                  std::span<const uint64_t> chunk);

  // Walks of the chunk index made for the dataset (counted by the dataset's reads): what a test bounds
  // the index reads of one action by.
  void count_walk() { walks_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::list<std::pair<Key, std::shared_ptr<const std::vector<ChunkLocation>>>> lru_;  // front: most recent
  std::shared_ptr<const ChunkListing> whole_;  // guarded by mu_; set once
  std::atomic<uint64_t> walks_{0};
};

}  // namespace hdf5::detail
