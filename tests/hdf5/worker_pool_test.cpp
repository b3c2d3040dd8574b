// The worker pool's parallel loop: every item exactly once whatever the pool size, the first error kept and
// no later item started, exceptions turned into errors, nested and concurrent loops. Also run under
// ThreadSanitizer (label tsan).
#include "hdf5/base/worker_pool.h"

#include <libdeflate.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hdf5/filters/registry.h"
#include "hdf5/messages/filter_pipeline.h"

namespace {

using hdf5::Hdf5Error;
using hdf5::WorkerPool;
using Status = hdf5::Result<void>;

// The machine's own count is added only above 2, so no size is tested twice.
std::vector<size_t> pool_sizes() {
  std::vector<size_t> sizes = {1, 2};
  if (hdf5::available_processors() > 2) sizes.push_back(hdf5::available_processors());
  return sizes;
}

// The count has to follow the affinity mask of the process, not the number of processors
// installed: restricted to 2 of 8, it must be 2. The shared pool is sized by it, and repeated
// calls return one and the same pool.
TEST(AvailableProcessors, CountsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(hdf5::available_processors(), static_cast<size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(WorkerPool::shared().size(), hdf5::available_processors());
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

TEST(WorkerPool, EveryItemRunsExactlyOnceForEveryPoolSize) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    EXPECT_EQ(pool.size(), workers);
    // A count of 0 must return success without running anything.
    for (size_t count : {0u, 1u, 7u, 1000u}) {
      std::vector<uint64_t> out(count, 0);
      // Counts the runs per item, since a repeated item would write the same value to out and go
      // unnoticed there.
      std::vector<std::atomic<int>> runs(count);
      const Status s = pool.parallel_for(count, [&](size_t i) -> Status {
        runs[i].fetch_add(1);
        out[i] = i * i + 17;  // disjoint slots, no lock: as the chunk copies do
        return {};
      });
      ASSERT_TRUE(s.ok()) << s.error().message();
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "workers=" << workers << " item " << i;
        EXPECT_EQ(out[i], i * i + 17);
      }
    }
  }
}

TEST(WorkerPool, ForEachVisitsTheListItems) {
  WorkerPool pool(3);
  std::vector<int> items(500);
  for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  std::atomic<long> sum{0};
  const Status s = pool.for_each(std::span<const int>(items), [&](const int& v) -> Status {
    sum.fetch_add(v);
    return {};
  });
  ASSERT_TRUE(s.ok());
  // The sum of 0 to 499 is 124750; it does not depend on the order in which workers take the
  // items.
  EXPECT_EQ(sum.load(), 499L * 500 / 2);
}

TEST(WorkerPool, ItemsRunOnWorkersWhileTheCallerWaits) {
  WorkerPool pool(2);
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  // Guarded by m, because workers insert into it at the same time.
  std::set<std::thread::id> ids;
  ASSERT_TRUE(pool.parallel_for(200, [&](size_t) -> Status {
                    std::lock_guard lock(m);
                    ids.insert(std::this_thread::get_id());
                    return {};
                  }).ok());
  EXPECT_FALSE(ids.empty());
  // An upper bound only: one worker may take all 200 items before the other gets any.
  EXPECT_LE(ids.size(), 2u);
  EXPECT_EQ(ids.count(caller), 0u);
}

// A single failure among 100 items must come back unchanged whatever the pool size, so the exact
// text can be compared.
TEST(WorkerPool, OneFailingItemIsTheLoopsError) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    const Status s = pool.parallel_for(100, [](size_t i) -> Status {
      if (i == 37) return common::err(Hdf5Error::ChecksumMismatch(0x1A2B, 0));
      return {};
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "checksum mismatch: expected 0x00001a2b, got 0x00000000");
  }
}

TEST(WorkerPool, WithManyFailuresOneOfThemIsKept) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    const Status s = pool.parallel_for(400, [](size_t i) -> Status {
      if (i % 3 == 0) return common::err(Hdf5Error::InvalidData("chunk " + std::to_string(i)));
      return {};
    });
    ASSERT_FALSE(s.ok());
    // Which failing item wins depends on scheduling, so the test accepts any "chunk N" with N
    // divisible by 3, the condition under which the items fail. The number starts after the six
    // characters of the prefix.
    const std::string& text = s.error().text();
    ASSERT_EQ(text.rfind("chunk ", 0), 0u) << text;
    EXPECT_EQ(std::stoul(text.substr(6)) % 3, 0u) << text;
  }
}

TEST(WorkerPool, NoItemStartsAfterTheFirstError) {
  // One worker takes the items in order, so the stop is exact: nothing after the failing item runs.
  WorkerPool one(1);
  std::vector<int> ran(50, 0);
  Status s = one.parallel_for(50, [&](size_t i) -> Status {
    ran[i] = 1;
    if (i == 9) return common::err(Hdf5Error::Other("stop here"));
    return {};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stop here");
  // Items 0 to 9 have run, the failing one included; 10 to 49 must be untouched.
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i <= 9 ? 1 : 0) << i;

  // With several workers only the items already under way may still finish.
  WorkerPool four(4);
  std::atomic<int> started{0};
  s = four.parallel_for(10000, [&](size_t i) -> Status {
    started.fetch_add(1);
    if (i == 0) return common::err(Hdf5Error::Other("first"));
    // Slows the other workers so that they cannot get through much of the list before the error of
    // item 0 is seen.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return {};
  });
  ASSERT_FALSE(s.ok());
  // A loose bound, as the exact number depends on timing; a loop that ignored the error would
  // start all 10000.
  EXPECT_LT(started.load(), 1000);
}

// An exception leaving a worker thread would end the process, so the pool has to catch it and
// report it as an error of kind Other.
TEST(WorkerPool, ExceptionsBecomeErrorsAndThePoolLivesOn) {
  WorkerPool pool(2);
  Status s = pool.parallel_for(10, [](size_t i) -> Status {
    if (i == 4) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Hdf5Error::Kind::Other);
  EXPECT_EQ(s.error().message(), "parallel work item failed: boom");
  // Something not derived from std::exception has no what() text, so a fixed wording takes its
  // place.
  s = pool.parallel_for(10, [](size_t) -> Status { throw 42; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "parallel work item failed: unknown exception");
  std::atomic<int> n{0};
  // The same pool must still complete a loop after both failures, which shows that its workers
  // survived.
  ASSERT_TRUE(pool.parallel_for(10, [&](size_t) -> Status {
                    n.fetch_add(1);
                    return {};
                  }).ok());
  EXPECT_EQ(n.load(), 10);
}

// With one worker, the outer item occupies the only thread. If the inner loop just waited for a
// free worker it would never finish, so this test would hang instead of failing.
TEST(WorkerPool, LoopsStartedFromAWorkerRunWithinThePool) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    std::vector<std::atomic<int>> cells(20 * 30);
    const Status s = pool.parallel_for(20, [&](size_t i) -> Status {
      return pool.parallel_for(30, [&, i](size_t j) -> Status {
        // Gives each pair its own cell: i = 2, j = 5 lands in 65. A count other than 1 means an
        // inner item was lost or repeated.
        cells[i * 30 + j].fetch_add(1);
        return {};
      });
    });
    ASSERT_TRUE(s.ok());
    for (auto& c : cells) EXPECT_EQ(c.load(), 1);
  }
}

TEST(WorkerPool, ConcurrentCallersGetTheirOwnResults) {
  WorkerPool pool(3);
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  // One counter per caller, written by that caller's thread alone and read after the joins, so it
  // needs no lock.
  std::vector<int> ok(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        std::vector<int> out(64, -1);
        // Staggers failing and succeeding rounds across callers: caller 1 fails in rounds 3, 7,
        // 11, 15 and 19 while others succeed. An error or result that leaked between loops would
        // carry the wrong caller number.
        const bool fail = (c + round) % 4 == 0;
        const Status s = pool.parallel_for(out.size(), [&](size_t i) -> Status {
          if (fail && i == 10) return common::err(Hdf5Error::Other("caller " + std::to_string(c)));
          out[i] = c;
          return {};
        });
        if (fail) {
          if (!s.ok() && s.error().message() == "caller " + std::to_string(c)) ++ok[c];
        } else {
          bool all = s.ok();
          for (int v : out) all = all && v == c;
          if (all) ++ok[c];
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(ok[c], 20) << c;
}

// The filters keep no shared state (each thread has its own decompressor): many chunks decoded at once on
// the pool give what each gives alone.
TEST(WorkerPool, FiltersDecodeChunksConcurrently) {
  constexpr size_t kChunks = 64;
  constexpr size_t kElements = 4096;
  std::vector<common::ByteBuffer> originals(kChunks), stored(kChunks);
  libdeflate_compressor* c = libdeflate_alloc_compressor(3);
  for (size_t k = 0; k < kChunks; ++k) {
    common::ByteBuffer& v = originals[k];
    v.resize(kElements * 4);
    // The multiplication binds before the shift, so byte 9 of chunk 1 is (2 * 2) >> 1 = 2. The
    // factor k + 1 makes the chunks differ, so that a mix-up between them shows.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i / 4) * (k + 1) >> (i % 4));
    // The writer's shuffle, then deflate.
    std::vector<uint8_t> shuffled(v.size());
    for (size_t i = 0; i < kElements; ++i) {
      // Groups the bytes by their position in the element: byte 1 of element 2 moves from 9 to
      // 4096 + 2 = 4098.
      for (size_t j = 0; j < 4; ++j) shuffled[j * kElements + i] = v[i * 4 + j];
    }
    // Sized for the worst case first, then shrunk to the length the compressor returns.
    stored[k].resize(libdeflate_zlib_compress_bound(c, shuffled.size()));
    stored[k].resize(libdeflate_zlib_compress(c, shuffled.data(), shuffled.size(), stored[k].data(), stored[k].size()));
  }
  libdeflate_free_compressor(c);
  const hdf5::FilterRegistry registry = hdf5::FilterRegistry::built_in();
  // Listed in the order of writing, shuffle (2) with element size 4 and then deflate (1); undoing
  // has to run from the last to the first.
  const std::vector<hdf5::FilterDescriptor> pipeline = {{2, {}, 1, {4}}, {1, {}, 1, {3}}};
  WorkerPool pool(4);
  std::vector<common::ByteBuffer> decoded(kChunks);
  const Status s = pool.parallel_for(kChunks, [&](size_t k) -> Status {
    // A decoding error leaves the lambda here and becomes the loop's error. The registry is shared
    // by the workers, while each item writes only its own slot of decoded.
    ASSIGN_OR_RETURN(decoded[k], registry.undo_pipeline(pipeline, 0, stored[k], 4, kElements * 4));
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (size_t k = 0; k < kChunks; ++k) EXPECT_EQ(decoded[k], originals[k]) << k;
}

}  // namespace
