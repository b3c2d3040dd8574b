/*
 * Serves whole heap blocks from memory. The table's lock covers the slots and the byte count, and
 * each slot's own lock covers its read, so a slow read does not hold the table.
 */
#include "hdf5/file/heap_block_cache.h"

#include "hdf5/file/file_caches.h"

namespace hdf5::detail {

std::shared_ptr<const std::vector<uint8_t>> HeapBlockCache::block(uint64_t address, uint64_t length) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(Key{address, length});
    if (it != slots_.end()) {
      slot = it->second;
    } else {
      // `held_` never passes `max_bytes_`, so the difference cannot wrap: with a budget of 10 and
      // 7 held, a length of 4 is refused.
      if (length > max_bytes_ - held_) return nullptr;
      held_ += length;
      slot = slots_.emplace(Key{address, length}, std::make_shared<Slot>()).first->second;
    }
  }
  // Taken after `mu_` is released, because the failure path below takes `mu_` while holding this
  // lock.
  std::lock_guard<std::mutex> lock(slot->mu);
  if (!slot->read) {
    // Stays set when the read fails, so later calls get null without another read.
    slot->read = true;
    if (auto view = storage_->read_at(address, length); view.ok()) {
      const auto bytes = view->as_slice();
      slot->bytes = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    } else {
      // Not to be had whole: the fetches read their parts, and fail as those reads do.
      std::lock_guard<std::mutex> held(mu_);
      held_ -= length;
    }
  }
  return slot->bytes;
}

uint64_t HeapBlockCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

Result<std::vector<uint8_t>> heap_object(const Hdf5File& file, const FractalHeap& heap,
                                         std::span<const uint8_t> heap_id) {
  return heap.object(heap_id, *file.storage, &detail::file_caches(file).heap_blocks);
}

}  // namespace hdf5::detail
