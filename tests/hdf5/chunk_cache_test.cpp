#include "hdf5/file/chunk_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using hdf5::detail::ChunkCache;
using hdf5::detail::ChunkKey;
using hdf5::Hdf5Error;

ChunkKey cache_key(uint64_t index, uint64_t off) { return ChunkKey{index, hdf5::SmallCoords{off, 0}}; }

ChunkCache::Decoder bytes_of(size_t n, uint8_t v, std::atomic<int>* calls = nullptr) {
  return [=]() -> hdf5::Result<common::ByteBuffer> {
    if (calls) ++*calls;
    return common::ByteBuffer(n, v);
  };
}

TEST(ChunkCache, HitReturnsTheSameBytesWithoutDecoding) {
  ChunkCache cache(0, 1000);
  EXPECT_EQ(cache.slots(), 521u);
  std::atomic<int> calls{0};
  auto a = cache.get_or_decode(cache_key(1, 0), bytes_of(10, 7, &calls));
  auto b = cache.get_or_decode(cache_key(1, 0), bytes_of(10, 9, &calls));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.bytes_used(), 10u);
  // another dataset's index address is another key
  auto c = cache.get_or_decode(cache_key(2, 0), bytes_of(10, 9, &calls));
  EXPECT_EQ((**c)[0], 9);
  EXPECT_EQ(calls.load(), 2);
}

TEST(ChunkCache, SlotLimitAndByteBudgetEvictLeastRecentlyUsed) {
  ChunkCache slots2(2, 1000);
  ASSERT_TRUE(slots2.get_or_decode(cache_key(1, 0), bytes_of(10, 0)).ok());
  ASSERT_TRUE(slots2.get_or_decode(cache_key(1, 1), bytes_of(20, 0)).ok());
  ASSERT_TRUE(slots2.get_or_decode(cache_key(1, 0), bytes_of(10, 0)).ok());  // 0 is now most recent
  ASSERT_TRUE(slots2.get_or_decode(cache_key(1, 2), bytes_of(5, 0)).ok());
  EXPECT_TRUE(slots2.contains(cache_key(1, 0)));
  EXPECT_FALSE(slots2.contains(cache_key(1, 1)));
  EXPECT_EQ(slots2.bytes_used(), 15u);

  ChunkCache budget(10, 100);
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(budget.get_or_decode(cache_key(1, i), bytes_of(30, 0)).ok());
  // 120 > 100: the oldest left first
  EXPECT_FALSE(budget.contains(cache_key(1, 0)));
  EXPECT_EQ(budget.bytes_used(), 90u);
  // larger than the budget: returned, not cached, nothing evicted for it
  auto big = budget.get_or_decode(cache_key(1, 9), bytes_of(101, 3));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)->size(), 101u);
  EXPECT_FALSE(budget.contains(cache_key(1, 9)));
  EXPECT_EQ(budget.entry_count(), 3u);
  EXPECT_EQ(budget.bytes_used(), 90u);
}

TEST(ChunkCache, ConcurrentRequestsDecodeOnce) {
  ChunkCache cache(0, 1 << 20);
  std::atomic<int> calls{0};
  auto slow = [&]() -> hdf5::Result<common::ByteBuffer> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return common::ByteBuffer(64, 5);
  };
  std::vector<hdf5::SharedBytes> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto r = cache.get_or_decode(cache_key(1, 0), slow);
      if (r.ok()) got[t] = *r;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(cache.in_flight_count(), 0u);
}

TEST(ChunkCache, FailedDecodeIsRetriedByEachWaiterAndBudgetZeroSerialises) {
  for (uint64_t budget : {uint64_t{0}, uint64_t{1} << 20}) {
    ChunkCache cache(0, budget);
    std::atomic<int> active{0}, max_active{0}, calls{0};
    auto failing = [&]() -> hdf5::Result<common::ByteBuffer> {
      const int now = ++active;
      int m = max_active.load();
      while (now > m && !max_active.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++calls;
      --active;
      if (budget != 0) return common::err(Hdf5Error::DecompressionError("bad"));
      return common::ByteBuffer(4, 1);
    };
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto r = cache.get_or_decode(cache_key(1, 0), failing);
        if (!r.ok()) ++errors;
      });
    }
    for (auto& th : threads) th.join();
    // nothing cached either way, so every caller decoded, one after the other
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(max_active.load(), 1);
    EXPECT_EQ(errors.load(), budget != 0 ? 4 : 0);
    EXPECT_EQ(cache.entry_count(), 0u);
    EXPECT_EQ(cache.in_flight_count(), 0u);
  }
}

TEST(ChunkCache, ThrowingDecoderBecomesAnErrorAndClearsInFlight) {
  ChunkCache cache(0, 100);
  auto r = cache.get_or_decode(cache_key(1, 0), []() -> hdf5::Result<common::ByteBuffer> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "chunk decoding failed: boom");
  EXPECT_EQ(cache.in_flight_count(), 0u);
  // the key is free again
  EXPECT_TRUE(cache.get_or_decode(cache_key(1, 0), bytes_of(3, 1)).ok());
}

}  // namespace

namespace {

ChunkKey chunk_of(uint64_t dataset, uint64_t level, uint64_t row) {
  return ChunkKey{7, hdf5::SmallCoords{level, row}, dataset};
}

TEST(ChunkCache, TwoDatasetsNamingOneChunkAddressDecodeEachTheirOwn) {
  ChunkCache cache(0, 1000);
  std::atomic<int> calls{0};
  auto a = cache.get_or_decode(chunk_of(100, 0, 0), bytes_of(4, 1, &calls));
  auto b = cache.get_or_decode(chunk_of(200, 0, 0), bytes_of(8, 2, &calls));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ((*a)->size(), 4u);
  EXPECT_EQ((*b)->size(), 8u);
}

TEST(ChunkCachePins, APinnedChunkIsDecodedOnceForAllItsUsesAndGoesAfterTheLast) {
  // Budget 0 and chunks larger than any budget: only the pins keep anything.
  ChunkCache cache(0, 0);
  std::atomic<int> calls{0};
  cache.pin(cache_key(1, 0), 3);
  cache.pin(cache_key(1, 1), 1);
  EXPECT_EQ(cache.pinned_count(), 2u);
  // Decoded ahead once; its three reads find it; the watch sees both chunks' bytes at once.
  ASSERT_TRUE(cache.decode_if_pinned(cache_key(1, 0), bytes_of(40, 1, &calls)).ok());
  ASSERT_TRUE(cache.decode_if_pinned(cache_key(1, 1), bytes_of(24, 2, &calls)).ok());
  ASSERT_TRUE(cache.decode_if_pinned(cache_key(1, 0), bytes_of(40, 1, &calls)).ok());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cache.held_bytes(), 64u);
  for (int use = 0; use < 3; ++use) {
    auto r = cache.get_or_decode(cache_key(1, 0), bytes_of(40, 9, &calls));
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((**r)[0], 1);
    cache.unpin(cache_key(1, 0));
    EXPECT_EQ(cache.held_count(), use < 2 ? 2u : 1u) << "use " << use;
  }
  EXPECT_EQ(calls.load(), 2);
  // After the last use a late decode ahead decodes nothing; a read that is not planned decodes afresh.
  auto late = cache.decode_if_pinned(cache_key(1, 0), bytes_of(40, 1, &calls));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, nullptr);
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 0), bytes_of(40, 1, &calls)).ok());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(cache.held_bytes_peak(), 64u);
  // Letting go of more uses than are left lets go of the pin.
  cache.unpin(cache_key(1, 1), 5);
  EXPECT_EQ(cache.pinned_count(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
}

TEST(ChunkCachePins, APinnedChunkFoundInTheBudgetIsKept) {
  ChunkCache cache(0, 1000);
  std::atomic<int> calls{0};
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 0), bytes_of(10, 1, &calls)).ok());
  cache.pin(cache_key(1, 0), 1);
  cache.pin(cache_key(1, 1), 1);
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 0), bytes_of(10, 1, &calls)).ok());
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 1), bytes_of(10, 1, &calls)).ok());
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 2), bytes_of(10, 1, &calls)).ok());
  // Only the pinned chunks are held; the third went into the budget.
  EXPECT_EQ(cache.held_count(), 2u);
  // Filling the budget evicts the first chunk from it, not from its pin.
  for (uint64_t r = 10; r < 120; ++r) ASSERT_TRUE(cache.get_or_decode(cache_key(2, r), bytes_of(10, 2, &calls)).ok());
  EXPECT_FALSE(cache.contains(cache_key(1, 0)));
  const int before = calls.load();
  ASSERT_TRUE(cache.get_or_decode(cache_key(1, 0), bytes_of(10, 1, &calls)).ok());
  EXPECT_EQ(calls.load(), before);
  cache.unpin(cache_key(1, 0));
  cache.unpin(cache_key(1, 1));
  EXPECT_EQ(cache.held_count(), 0u);
}

TEST(ChunkCachePins, ADecodeAheadWaitingForAReadsDecodeDoesNotRedoItAfterTheLastUse) {
  // The read decodes the chunk while a decode ahead waits for it; the read's use ends before the waiter
  // wakes. Whatever the order, the chunk is decoded once.
  for (int round = 0; round < 50; ++round) {
    ChunkCache cache(0, 0);
    std::atomic<int> calls{0};
    std::atomic<bool> decoding{false};
    cache.pin(cache_key(1, 0), 1);
    const auto slow = [&]() -> hdf5::Result<common::ByteBuffer> {
      ++calls;
      decoding = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return common::ByteBuffer(8, 1);
    };
    std::thread reader([&] {
      auto r = cache.get_or_decode(cache_key(1, 0), slow);
      EXPECT_TRUE(r.ok());
      cache.unpin(cache_key(1, 0));
    });
    while (!decoding) std::this_thread::yield();
    auto ahead = cache.decode_if_pinned(cache_key(1, 0), slow);
    reader.join();
    ASSERT_TRUE(ahead.ok());
    EXPECT_EQ(calls.load(), 1) << "round " << round;
    EXPECT_EQ(cache.held_count(), 0u);
  }
}

// A decoder that takes its buffer from the cache and overwrites every byte, as the chunk reader does.
ChunkCache::Decoder taken_from(ChunkCache& cache, size_t n, uint8_t v) {
  return [&cache, n, v]() -> hdf5::Result<common::ByteBuffer> {
    common::ByteBuffer out = cache.take_buffer(n);
    EXPECT_EQ(out.size(), n);
    std::fill(out.begin(), out.end(), v);
    return out;
  };
}

TEST(ChunkCacheSpares, ChunksLetGoOfLendTheirBuffersToTheNextOfTheirSize) {
  ChunkCache cache(0, 0);
  constexpr size_t kSize = 64 * 1024;
  // A walk of levels: two chunks pinned per level, let go of before the next level is decoded.
  for (uint64_t level = 0; level < 5; ++level) {
    for (uint64_t row : {0, 10}) {
      cache.pin(chunk_of(100, level, row), 1);
      auto got = cache.get_or_decode(chunk_of(100, level, row), taken_from(cache, kSize, uint8_t(level + 1)));
      ASSERT_TRUE(got.ok());
      const auto& bytes = *got.value();
      ASSERT_EQ(bytes.size(), kSize);
      // A reused buffer holds the new chunk's bytes only.
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t(level + 1)), static_cast<long>(kSize));
    }
    for (uint64_t row : {0, 10}) cache.unpin(chunk_of(100, level, row));
    EXPECT_EQ(cache.spare_buffer_count(), 2u);
  }
  EXPECT_EQ(cache.buffers_made(), 2u);
  EXPECT_EQ(cache.buffers_reused(), 8u);

  // A chunk still read by someone is not lent out; another size gets a buffer of its own, and the oldest
  // spare, which no request fitted, goes.
  hdf5::SharedBytes kept;
  cache.pin(chunk_of(100, 9, 0), 1);
  cache.pin(chunk_of(100, 9, 10), 1);
  {
    auto got = cache.get_or_decode(chunk_of(100, 9, 0), taken_from(cache, kSize, 9));
    ASSERT_TRUE(got.ok());
    kept = got.value();
  }
  ASSERT_TRUE(cache.get_or_decode(chunk_of(100, 9, 10), taken_from(cache, kSize / 2, 9)).ok());
  EXPECT_EQ(cache.buffers_made(), 3u);
  EXPECT_EQ(cache.buffers_reused(), 9u);
  cache.unpin(chunk_of(100, 9, 0));
  cache.unpin(chunk_of(100, 9, 10));
  EXPECT_EQ(cache.spare_buffer_count(), 1u);  // the half-size one; `kept` is still read
  kept.reset();
  EXPECT_EQ(cache.spare_buffer_count(), 2u);

  // Bytes outliving their cache are simply freed.
  hdf5::SharedBytes survivor;
  {
    ChunkCache short_lived(0, 1 << 20);
    auto got = short_lived.get_or_decode(chunk_of(7, 0, 0), taken_from(short_lived, kSize, 3));
    ASSERT_TRUE(got.ok());
    survivor = got.value();
  }
  EXPECT_EQ(survivor->size(), kSize);
  survivor.reset();
}

TEST(ChunkCacheSpares, TheSparesAreBoundedInCountAndBytes) {
  ChunkCache cache(0, 0);
  // 100 chunks of 1 MiB: at most 32 MiB of them are kept for reuse.
  for (uint64_t row = 0; row < 100; ++row) {
    cache.pin(chunk_of(100, 0, row * 10), 1);
    ASSERT_TRUE(cache.get_or_decode(chunk_of(100, 0, row * 10), taken_from(cache, 1 << 20, 1)).ok());
  }
  for (uint64_t row = 0; row < 100; ++row) cache.unpin(chunk_of(100, 0, row * 10));
  EXPECT_EQ(cache.spare_buffer_count(), 32u);
  // 100 small chunks: at most 64 buffers.
  for (uint64_t row = 0; row < 100; ++row) {
    cache.pin(chunk_of(200, 0, row * 10), 1);
    ASSERT_TRUE(cache.get_or_decode(chunk_of(200, 0, row * 10), taken_from(cache, 8192, 1)).ok());
  }
  for (uint64_t row = 0; row < 100; ++row) cache.unpin(chunk_of(200, 0, row * 10));
  EXPECT_EQ(cache.spare_buffer_count(), 64u);
}

}  // namespace
