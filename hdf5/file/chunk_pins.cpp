/*
 * Counts the planned reads left for each pinned chunk and holds the chunk's bytes until that count
 * runs out, keeping the held byte total in step.
 */
#include "hdf5/file/chunk_pins.h"

namespace hdf5::detail {

SharedBytes ChunkPins::unpin(const ChunkKey& key, uint64_t uses) {
  auto pin = pins_.find(key);
  if (pin == pins_.end()) return nullptr;
  // With 3 uses left, ending 2 leaves 1, while ending 3 or more drops the pin, so the subtraction
  // cannot wrap.
  if (pin->second > uses) {
    pin->second -= uses;
    return nullptr;
  }
  pins_.erase(pin);
  auto held = held_.find(key);
  if (held == held_.end()) return nullptr;
  held_bytes_ -= held->second->size();
  SharedBytes gone = std::move(held->second);
  held_.erase(held);
  return gone;
}

void ChunkPins::keep(const ChunkKey& key, const SharedBytes& bytes) {
  if (!keeps(key)) return;
  auto [it, fresh] = held_.try_emplace(key, bytes);
  if (!fresh) return;
  held_bytes_ += bytes->size();
  if (held_bytes_ > held_peak_) {
    held_peak_ = held_bytes_;
    if (watch_) watch_->held_peak.store(held_peak_, std::memory_order_relaxed);
  }
}

}  // namespace hdf5::detail
