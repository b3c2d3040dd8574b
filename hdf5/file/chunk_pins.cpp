#include "hdf5/file/chunk_pins.h"

namespace hdf5 {

SharedBytes ChunkPins::unpin(const ChunkKey& key, uint64_t uses) {
  auto pin = pins_.find(key);
  if (pin == pins_.end()) return nullptr;
  if (pin->second > uses) {
    pin->second -= uses;
    return nullptr;
  }
  pins_.erase(pin);
  // An open hold keeps the chunk until it is released or the hold closes.
  if (holds_ != 0) return nullptr;
  auto held = held_.find(key);
  if (held == held_.end()) return nullptr;
  held_bytes_ -= held->second.bytes->size();
  SharedBytes gone = std::move(held->second.bytes);
  held_.erase(held);
  return gone;
}

bool ChunkPins::close_hold(std::vector<SharedBytes>& gone) {
  if (holds_ == 0 || --holds_ != 0) return false;
  // Pinned chunks stay for the reads that pinned them.
  for (auto it = held_.begin(); it != held_.end();) {
    if (pinned(it->first)) {
      ++it;
      continue;
    }
    held_bytes_ -= it->second.bytes->size();
    gone.push_back(std::move(it->second.bytes));
    it = held_.erase(it);
  }
  return true;
}

void ChunkPins::release(uint64_t dataset, std::span<const uint64_t> ends) {
  for (auto it = held_.begin(); it != held_.end();) {
    const auto offsets = it->first.offsets.span();
    const auto extents = it->second.extents.span();
    bool passed = it->first.dataset == dataset;
    for (size_t a = 0; passed && a < ends.size(); ++a) {
      if (ends[a] == UINT64_MAX) continue;
      passed = a < offsets.size() && a < extents.size() && offsets[a] + extents[a] <= ends[a];
    }
    if (passed) {
      held_bytes_ -= it->second.bytes->size();
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChunkPins::keep(const ChunkKey& key, const SharedBytes& bytes, std::span<const uint64_t> extents) {
  if (!keeps(key)) return;
  auto [it, fresh] = held_.try_emplace(key, Held{bytes, SmallCoords(extents)});
  if (!fresh) return;
  held_bytes_ += bytes->size();
  if (held_bytes_ > held_peak_) {
    held_peak_ = held_bytes_;
    if (watch_) watch_->held_peak.store(held_peak_, std::memory_order_relaxed);
  }
}

}  // namespace hdf5
