#include "hdf5/file/single_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using hdf5::detail::ChunkKey;
using hdf5::detail::SingleDecoder;

ChunkKey decoder_key(uint64_t n, uint64_t dataset = 0) { return ChunkKey{3, hdf5::SmallCoords{n}, dataset}; }

TEST(SingleDecoder, TheFirstToEnterDecodesTheOthersShareItsFlight) {
  SingleDecoder table;
  auto first = table.enter(decoder_key(1));
  ASSERT_TRUE(first.mine);
  ASSERT_TRUE(first.flight);
  auto second = table.enter(decoder_key(1));
  EXPECT_FALSE(second.mine);
  EXPECT_EQ(second.flight, first.flight);
  // Another chunk, or the same offsets of another dataset, has a decoder of its own.
  auto other = table.enter(decoder_key(2));
  auto other_dataset = table.enter(decoder_key(1, 9));
  EXPECT_TRUE(other.mine);
  EXPECT_TRUE(other_dataset.mine);
  EXPECT_EQ(table.size(), 3u);

  table.leave(decoder_key(1), first.flight);
  EXPECT_TRUE(first.flight->done);
  EXPECT_EQ(table.size(), 2u);
  // A waiter of a finished flight does not sleep; the next to enter decodes afresh.
  SingleDecoder::wait(second.flight);
  auto again = table.enter(decoder_key(1));
  EXPECT_TRUE(again.mine);
  EXPECT_NE(again.flight, first.flight);
  table.leave(decoder_key(1), again.flight);
  table.leave(decoder_key(2), other.flight);
  table.leave(decoder_key(1, 9), other_dataset.flight);
  EXPECT_EQ(table.size(), 0u);
}

// Threads following the cache's protocol for one chunk that is never kept (a failing decode, or a budget
// of 0): each decodes in turn, never two at once, and every waiter wakes.
TEST(SingleDecoder, ThreadsDecodeOneChunkOneAtATimeAndEveryWaiterWakes) {
  constexpr int kThreads = 8;
  std::mutex mu;  // the owner's mutex
  SingleDecoder table;
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> decodes{0};
  std::atomic<int> waits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        SingleDecoder::Turn turn;
        {
          std::lock_guard<std::mutex> lock(mu);
          turn = table.enter(decoder_key(1));
        }
        if (!turn.mine) {
          ++waits;
          SingleDecoder::wait(turn.flight);
          continue;
        }
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The first decoder keeps its turn until another thread is waiting on it, so the waiting side is
        // exercised however the threads happen to be scheduled (a loaded machine may start them one by one).
        if (decodes.load() == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (waits.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --active;
        ++decodes;
        std::lock_guard<std::mutex> lock(mu);
        table.leave(decoder_key(1), turn.flight);
        return;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(decodes.load(), kThreads);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(waits.load(), 0);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
