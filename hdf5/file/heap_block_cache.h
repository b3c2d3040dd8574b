// The blocks of the fractal heaps of one open file, read whole on their first use and kept while the file
// is open. Dense links and dense attributes are objects of a fractal heap, and every object of a listing is
// found through the same indirect blocks and mostly in the same few direct blocks: kept, the blocks are
// read once for the whole listing instead of once per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"
#include "hdf5/format/fractal_heap.h"

namespace hdf5 {
class Hdf5File;
}  // namespace hdf5

namespace hdf5::detail {

// What one file's heap blocks may hold together. A listing touches a handful of blocks of at most 64 KiB
// each; past the budget a fetch reads what it needs of a block as it would without the cache.
inline constexpr uint64_t kHeapBlockCacheBytes = uint64_t{16} << 20;

class HeapBlockCache final : public HeapBlockSource {
 public:
  explicit HeapBlockCache(std::shared_ptr<const Storage> storage, uint64_t max_bytes = kHeapBlockCacheBytes)
      : storage_(std::move(storage)), max_bytes_(max_bytes) {}

  // Read once per (address, length); threads asking for a block being read wait for that read. A block that
  // cannot be read whole, or that would take the cache past its budget, is null.
  std::shared_ptr<const std::vector<uint8_t>> block(uint64_t address, uint64_t length) const override;

  // What the kept blocks hold, in bytes.
  uint64_t held_bytes() const;

 private:
  struct Key {
    uint64_t address;
    uint64_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.address * 0x9E3779B97F4A7C15ull ^ k.length);
    }
  };
  // One block's read: made by the thread that found the block missing, under `mu`.
  struct Slot {
    std::mutex mu;
    bool read = false;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };

  const std::shared_ptr<const Storage> storage_;
  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  mutable std::unordered_map<Key, std::shared_ptr<Slot>, KeyHash> slots_;
  mutable uint64_t held_ = 0;
};

// The object `heap_id` names in a fractal heap of `file`, its blocks through the file's heap block cache.
Result<std::vector<uint8_t>> heap_object(const Hdf5File& file, const FractalHeap& heap,
                                         std::span<const uint8_t> heap_id);

}  // namespace hdf5::detail
