/*
 * Answers repeated listings from memory in two ways: a list of recent windows searched by key, and
 * one listing of the whole dataset indexed by grid place. One mutex guards both, held for the
 * lookup or the store but not while the whole listing is built. Results are shared pointers, so a
 * list dropped from the cache lives on for readers that hold it.
 */
#include "hdf5/chunk_index/location_cache.h"

#include <algorithm>

#include "common/checked.h"

namespace hdf5::detail {

std::shared_ptr<const std::vector<ChunkLocation>> ChunkLocationCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  }
  return nullptr;
}

void ChunkLocationCache::insert(const Key& key, std::shared_ptr<const std::vector<ChunkLocation>> list) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      it->second = std::move(list);
      lru_.splice(lru_.begin(), lru_, it);
      return;
    }
  }
  // The least recent leaves before the new one enters, so the list never exceeds kCapacity.
  if (lru_.size() >= kCapacity) lru_.pop_back();
  lru_.emplace_front(key, std::move(list));
}

size_t ChunkLocationCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

std::shared_ptr<const ChunkListing> ChunkLocationCache::whole() const {
  std::lock_guard<std::mutex> lock(mu_);
  return whole_;
}

std::shared_ptr<const ChunkListing> ChunkLocationCache::offer_whole(
    std::shared_ptr<const std::vector<ChunkLocation>> list, std::span<const uint64_t> chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (whole_) return whole_;
  }
  // Built outside the lock, since it visits every chunk. Two threads may both get here; the first
  // to store wins, and the other drops its own listing and returns the stored one.
  auto listing = std::make_shared<const ChunkListing>(std::move(list), chunk);
  std::lock_guard<std::mutex> lock(mu_);
  if (!whole_) whole_ = std::move(listing);
  return whole_;
}

ChunkListing::ChunkListing(std::shared_ptr<const std::vector<ChunkLocation>> list, std::span<const uint64_t> chunk)
    : locations_(std::move(list)), chunk_(chunk.begin(), chunk.end()) {
  const size_t n = chunk_.size();
  std::vector<uint64_t> grid(n);
  by_grid_.reserve(locations_.size());
  for (size_t i = 0; i < locations_.size(); ++i) {
    const ChunkLocation& loc = locations_[i];
    if (loc.offsets.size() < n) continue;
    // Offsets [20, 60] with chunks of 10 by 20 become place [2, 3]. No chunk dimension may be 0.
    // If two chunks share a place, emplace keeps the earlier one.
    for (size_t a = 0; a < n; ++a) grid[a] = loc.offsets[a] / chunk_[a];
    by_grid_.emplace(SmallCoords(grid), i);
  }
}

// The pointers lead into the list held by locations_, so they must not outlive its last holder.
std::vector<const ChunkLocation*> ChunkListing::in_window(const ChunkWindow& window, Order order) const {
  std::vector<const ChunkLocation*> out;
  const size_t n = chunk_.size();
  if (window.first.size() < n || window.last.size() < n) return out;
  if (n == 0) {
    for (const ChunkLocation& loc : locations_) out.push_back(&loc);
    return out;
  }
  // A window of more cells than the listing has chunks (a sparse dataset) is matched chunk by chunk.
  uint64_t cells = 1;
  // Set once the cells outnumber the chunks or their product overflows: a window of 100 by 100
  // over 50 chunks stops at the first axis, as 100 > 50. An empty axis not reached by then is
  // harmless, since the scan below matches nothing on it.
  bool more_cells = false;
  for (size_t a = 0; a < n && !more_cells; ++a) {
    if (window.last[a] < window.first[a]) return out;
    const auto c = common::checked_mul(cells, window.last[a] - window.first[a] + 1);
    more_cells = !c || *c > locations_.size();
    cells = c.value_or(cells);
  }
  std::vector<size_t> found;
  if (more_cells) {
    for (size_t i = 0; i < locations_.size(); ++i) {
      const ChunkLocation& loc = locations_[i];
      bool in = loc.offsets.size() >= n;
      for (size_t a = 0; in && a < n; ++a) {
        const uint64_t g = loc.offsets[a] / chunk_[a];
        in = g >= window.first[a] && g <= window.last[a];
      }
      if (in) found.push_back(i);
    }
    // The scan ran in listing order, so only Grid needs a sort.
    if (order == Order::Grid) {
      std::sort(found.begin(), found.end(), [&](size_t a, size_t b) {
        const auto x = std::span<const uint64_t>(locations_[a].offsets.data(), n);
        const auto y = std::span<const uint64_t>(locations_[b].offsets.data(), n);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
      });
    }
  } else {
    for_each_window_coord(std::span<const uint64_t>(window.first.data(), n),
                          std::span<const uint64_t>(window.last.data(), n), [&](std::span<const uint64_t> c) {
                            if (auto it = by_grid_.find(SmallCoords(c)); it != by_grid_.end()) found.push_back(it->second);
                          });
    // The lookups ran row-major; sorting the indexes restores listing order.
    if (order == Order::Listing) std::sort(found.begin(), found.end());
  }
  out.reserve(found.size());
  for (size_t i : found) out.push_back(&locations_[i]);
  return out;
}

}  // namespace hdf5::detail
