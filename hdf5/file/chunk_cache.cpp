#include "hdf5/file/chunk_cache.h"

#include <exception>
#include <new>

#include <fmt/format.h>

namespace hdf5::detail {

ChunkCache::ChunkCache(uint64_t slots, uint64_t bytes_max, std::shared_ptr<ChunkCacheWatch> watch,
                       uint64_t streamed_chunk_bytes)
    : lru_(slots, bytes_max),
      pins_(std::move(watch)),
      buffers_(std::make_shared<BufferPool>()),
      streamed_chunk_bytes_(streamed_chunk_bytes) {}

uint64_t ChunkCache::bytes_used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.bytes_used();
}

size_t ChunkCache::entry_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

bool ChunkCache::contains(const ChunkKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.contains(key);
}

size_t ChunkCache::in_flight_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decoders_.size();
}

void ChunkCache::pin(const ChunkKey& key, uint64_t uses) {
  std::lock_guard<std::mutex> lock(mu_);
  pins_.pin(key, uses);
}

void ChunkCache::unpin(const ChunkKey& key, uint64_t uses) {
  SharedBytes gone;  // dropped after the lock: its deleter offers the buffer to the pool
  std::shared_ptr<ChunkStream> stream;
  std::lock_guard<std::mutex> lock(mu_);
  gone = pins_.unpin(key, uses);
  if (!pins_.pinned(key)) {
    if (auto found = streams_.find(key); found != streams_.end()) {
      stream = std::move(found->second);
      streams_.erase(found);
    }
  }
}

void ChunkCache::set_stream(const ChunkKey& key, std::shared_ptr<ChunkStream> stream) {
  std::lock_guard<std::mutex> lock(mu_);
  streams_[key] = std::move(stream);
}

std::shared_ptr<ChunkStream> ChunkCache::stream(const ChunkKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = streams_.find(key);
  return found == streams_.end() ? nullptr : found->second;
}

size_t ChunkCache::stream_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

size_t ChunkCache::pinned_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.pinned_count();
}

size_t ChunkCache::held_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.held_count();
}

uint64_t ChunkCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.held_bytes();
}

uint64_t ChunkCache::held_bytes_peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.held_bytes_peak();
}

Result<SharedBytes> ChunkCache::get_or_decode(const ChunkKey& key, const Decoder& decode) {
  return lookup_or_decode(key, decode, false);
}

Result<SharedBytes> ChunkCache::decode_if_pinned(const ChunkKey& key, const Decoder& decode) {
  return lookup_or_decode(key, decode, true);
}

Result<SharedBytes> ChunkCache::lookup_or_decode(const ChunkKey& key, const Decoder& decode, bool only_if_pinned) {
  std::shared_ptr<SingleDecoder::Flight> mine;
  try {
    for (;;) {
      SingleDecoder::Turn turn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (const SharedBytes* held = pins_.find(key)) return SharedBytes(*held);
        // Checked with every look, a waiter's included: the last read may have let go of the chunk while
        // this thread waited for its decoder.
        if (only_if_pinned && !pins_.pinned(key)) return SharedBytes();
        if (const SharedBytes* hit = lru_.find(key)) {
          pins_.keep(key, *hit);
          return SharedBytes(*hit);
        }
        turn = decoders_.enter(key);
      }
      if (turn.mine) {
        mine = std::move(turn.flight);
        break;
      }
      SingleDecoder::wait(turn.flight);
    }
  } catch (const std::exception& e) {
    return common::err(Hdf5Error::Other(fmt::format("chunk cache failure: {}", e.what())));
  }

  // This thread is the decoder until the guard takes it out of the table, on every path out.
  struct Guard {
    ChunkCache* cache;
    const ChunkKey& key;
    const std::shared_ptr<SingleDecoder::Flight>& flight;
    ~Guard() {
      std::lock_guard<std::mutex> lock(cache->mu_);
      cache->decoders_.leave(key, flight);
    }
  } guard{this, key, mine};

  try {
    auto decoded = decode();
    if (!decoded.ok()) return common::err(std::move(decoded).error());
    SharedBytes bytes = buffers_->share(std::move(decoded).value());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A pinned chunk is not put into the budget as well: the plan's reads are its only readers until
      // the last lets go, and the budget would keep a second set of chunks alive beside the pinned ones.
      if (pins_.keeps(key)) {
        pins_.keep(key, bytes);
      } else {
        lru_.put(key, bytes);
      }
    }
    return SharedBytes(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return common::err(Hdf5Error::Other("chunk decoding ran out of memory"));
  } catch (const std::exception& e) {
    return common::err(Hdf5Error::Other(fmt::format("chunk decoding failed: {}", e.what())));
  }
}

}  // namespace hdf5::detail
