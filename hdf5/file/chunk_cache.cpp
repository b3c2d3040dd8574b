#include "hdf5/file/chunk_cache.h"

#include <algorithm>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "common/huge_pages.h"

namespace hdf5 {

// Buffers of decoded chunks whose last reader let go of them, for the next chunks of the same size. Its
// own lock: a deleter runs wherever the last reference goes, the cache's lock held or not.
struct ChunkCache::Spares {
  static constexpr size_t kMaxCount = 64;
  static constexpr uint64_t kMaxBytes = uint64_t{32} << 20;
  static constexpr size_t kMinSize = 4096;

  std::mutex mu;
  std::vector<common::ByteBuffer> buffers;
  uint64_t bytes = 0;
  uint64_t made = 0;
  uint64_t reused = 0;

  void give_back(common::ByteBuffer&& v) {
    if (v.size() < kMinSize) return;
    std::lock_guard<std::mutex> lock(mu);
    if (buffers.size() >= kMaxCount || bytes + v.size() > kMaxBytes) return;
    bytes += v.size();
    buffers.push_back(std::move(v));
  }

  void clear() {
    std::vector<common::ByteBuffer> gone;
    {
      std::lock_guard<std::mutex> lock(mu);
      gone.swap(buffers);
      bytes = 0;
    }
  }
};

namespace {

// Deletes decoded bytes, first offering their buffer for reuse while the cache lives.
struct GiveBack {
  std::weak_ptr<ChunkCache::Spares> spares;
  void operator()(const common::ByteBuffer* bytes) const noexcept {
    std::unique_ptr<common::ByteBuffer> owned(const_cast<common::ByteBuffer*>(bytes));
    if (auto s = spares.lock()) {
      try {
        s->give_back(std::move(*owned));
      } catch (...) {
      }
    }
  }
};

}  // namespace

common::ByteBuffer ChunkCache::take_buffer(size_t n) {
  common::ByteBuffer dropped;
  {
    std::lock_guard<std::mutex> lock(spares_->mu);
    auto& b = spares_->buffers;
    for (size_t i = b.size(); i-- > 0;) {
      if (b[i].size() != n) continue;
      common::ByteBuffer v = std::move(b[i]);
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
      spares_->bytes -= n;
      ++spares_->reused;
      return v;
    }
    ++spares_->made;
    // A miss: the oldest spare is of a size not asked for lately, and goes, so that spares and new
    // buffers together stay near what the pass holds.
    if (!b.empty()) {
      spares_->bytes -= b.front().size();
      dropped = std::move(b.front());
      b.erase(b.begin());
    }
  }
  dropped = common::ByteBuffer();
  return common::prefaulted_vector<uint8_t, common::DefaultInitAllocator<uint8_t>>(n);
}

void ChunkCache::give_buffer(common::ByteBuffer&& buffer) { spares_->give_back(std::move(buffer)); }

uint64_t ChunkCache::buffers_made() const {
  std::lock_guard<std::mutex> lock(spares_->mu);
  return spares_->made;
}

uint64_t ChunkCache::buffers_reused() const {
  std::lock_guard<std::mutex> lock(spares_->mu);
  return spares_->reused;
}

size_t ChunkCache::spare_buffer_count() const {
  std::lock_guard<std::mutex> lock(spares_->mu);
  return spares_->buffers.size();
}

ChunkCache::ChunkCache(uint64_t slots, uint64_t bytes_max, std::shared_ptr<ChunkCacheWatch> watch)
    : slots_(slots == 0 ? kDefaultChunkCacheSlots : slots),
      bytes_max_(bytes_max),
      watch_(std::move(watch)),
      spares_(std::make_shared<Spares>()) {
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(slots_, 1u << 16)));
}

uint64_t ChunkCache::bytes_used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_used_;
}

size_t ChunkCache::entry_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool ChunkCache::contains(const ChunkKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.count(key) != 0;
}

size_t ChunkCache::in_flight_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_.size();
}

void ChunkCache::open_hold() {
  std::lock_guard<std::mutex> lock(mu_);
  ++holds_;
}

void ChunkCache::close_hold() {
  bool last = false;
  std::unordered_map<ChunkKey, Held, ChunkKeyHash> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (holds_ > 0 && --holds_ == 0) {
      // Pinned chunks stay for the reads that pinned them.
      for (auto it = held_.begin(); it != held_.end();) {
        if (pins_.count(it->first) != 0) {
          ++it;
          continue;
        }
        held_bytes_ -= it->second.bytes->size();
        gone.insert(held_.extract(it++));
      }
      last = true;
    }
  }
  if (!last) return;
  gone.clear();
  // Nothing of the pass is kept after it: the spare buffers go too.
  spares_->clear();
}

void ChunkCache::pin(const ChunkKey& key, uint64_t uses) {
  if (uses == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  pins_[key] += uses;
}

void ChunkCache::unpin(const ChunkKey& key, uint64_t uses) {
  SharedBytes gone;
  std::lock_guard<std::mutex> lock(mu_);
  auto pin = pins_.find(key);
  if (pin == pins_.end()) return;
  if (pin->second > uses) {
    pin->second -= uses;
    return;
  }
  pins_.erase(pin);
  // An open hold keeps the chunk until it is released or the hold closes.
  if (holds_ != 0) return;
  if (auto held = held_.find(key); held != held_.end()) {
    held_bytes_ -= held->second.bytes->size();
    // The bytes go after the lock: their deleter offers the buffer to the spares.
    gone = std::move(held->second.bytes);
    held_.erase(held);
  }
}

size_t ChunkCache::pinned_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.size();
}

void ChunkCache::release_held(uint64_t dataset, std::span<const uint64_t> ends) {
  std::lock_guard<std::mutex> lock(mu_);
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

size_t ChunkCache::held_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

uint64_t ChunkCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_bytes_;
}

uint64_t ChunkCache::held_bytes_peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_peak_;
}

void ChunkCache::hold_locked(const ChunkKey& key, const SharedBytes& bytes, std::span<const uint64_t> extents) {
  if (!keeps_locked(key)) return;
  auto [it, fresh] = held_.try_emplace(key, Held{bytes, SmallCoords(extents)});
  if (fresh) {
    held_bytes_ += bytes->size();
    if (held_bytes_ > held_peak_) {
      held_peak_ = held_bytes_;
      if (watch_) watch_->held_peak.store(held_peak_, std::memory_order_relaxed);
    }
  }
}

void ChunkCache::evict_lru_locked() {
  const Entry& victim = lru_.back();
  const uint64_t n = victim.bytes->size();
  bytes_used_ = bytes_used_ > n ? bytes_used_ - n : 0;
  entries_.erase(victim.key);
  lru_.pop_back();
}

void ChunkCache::insert_locked(const ChunkKey& key, const SharedBytes& bytes) {
  const uint64_t n = bytes->size();
  while (bytes_max_ < bytes_used_ + n && !lru_.empty()) evict_lru_locked();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const uint64_t old = it->second->bytes->size();
    bytes_used_ = bytes_used_ > old ? bytes_used_ - old : 0;
    bytes_used_ += n;
    it->second->bytes = bytes;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  bytes_used_ += n;
  if (entries_.size() >= slots_ && !lru_.empty()) evict_lru_locked();
  lru_.push_front(Entry{key, bytes});
  entries_.emplace(key, lru_.begin());
}

void ChunkCache::finish(const ChunkKey& key, const std::shared_ptr<InFlight>& flight) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(key);
  std::lock_guard<std::mutex> flight_lock(flight->mu);
  flight->done = true;
  flight->cv.notify_all();
}

Result<SharedBytes> ChunkCache::get_or_decode(const ChunkKey& key, const Decoder& decode,
                                              std::span<const uint64_t> extents) {
  return lookup_or_decode(key, decode, extents, false);
}

Result<SharedBytes> ChunkCache::decode_if_pinned(const ChunkKey& key, const Decoder& decode,
                                                 std::span<const uint64_t> extents) {
  return lookup_or_decode(key, decode, extents, true);
}

Result<SharedBytes> ChunkCache::lookup_or_decode(const ChunkKey& key, const Decoder& decode,
                                                 std::span<const uint64_t> extents, bool only_if_pinned) {
  std::shared_ptr<InFlight> mine;
  try {
    for (;;) {
      std::shared_ptr<InFlight> theirs;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto held = held_.find(key); held != held_.end()) return SharedBytes(held->second.bytes);
        // Checked with every look, a waiter's included: the last read may have let go of the chunk while
        // this thread waited for its decoder.
        if (only_if_pinned && pins_.count(key) == 0) return SharedBytes();
        auto hit = entries_.find(key);
        if (hit != entries_.end()) {
          lru_.splice(lru_.begin(), lru_, hit->second);
          hold_locked(key, hit->second->bytes, extents);
          return SharedBytes(hit->second->bytes);
        }
        auto busy = in_flight_.find(key);
        if (busy == in_flight_.end()) {
          mine = std::make_shared<InFlight>();
          in_flight_.emplace(key, mine);
          break;
        }
        theirs = busy->second;
      }
      std::unique_lock<std::mutex> wait_lock(theirs->mu);
      theirs->cv.wait(wait_lock, [&] { return theirs->done; });
    }
  } catch (const std::exception& e) {
    return common::err(Hdf5Error::Other(fmt::format("chunk cache failure: {}", e.what())));
  }

  // This thread is the decoder until the guard clears the in-flight entry, on every path out.
  struct Guard {
    ChunkCache* cache;
    const ChunkKey& key;
    const std::shared_ptr<InFlight>& flight;
    ~Guard() { cache->finish(key, flight); }
  } guard{this, key, mine};

  try {
    auto decoded = decode();
    if (!decoded.ok()) return common::err(std::move(decoded).error());
    auto bytes = SharedBytes(new common::ByteBuffer(std::move(decoded).value()), GiveBack{spares_});
    const uint64_t n = bytes->size();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A held chunk is not put into the budget as well: the pass that holds it is its only reader until
      // it lets go, and the budget would keep a second set of chunks alive beside the held ones.
      if (keeps_locked(key)) {
        hold_locked(key, bytes, extents);
      } else if (bytes_max_ != 0 && n <= bytes_max_) {
        insert_locked(key, bytes);
      }
    }
    return SharedBytes(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return common::err(Hdf5Error::Other("chunk decoding ran out of memory"));
  } catch (const std::exception& e) {
    return common::err(Hdf5Error::Other(fmt::format("chunk decoding failed: {}", e.what())));
  }
}

}  // namespace hdf5
