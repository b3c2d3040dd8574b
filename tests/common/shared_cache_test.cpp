// The per-file caches of parsed structures: the first value stored for a key is the one every caller gets
// afterwards, a budget keeps what a damaged file could pile up bounded, and concurrent fillers of one key
// all end with one value.
#include "common/shared_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = common::SharedCache<uint64_t, std::string>;

std::shared_ptr<const std::string> text(const char* s) { return std::make_shared<const std::string>(s); }

TEST(SharedCache, KeepsTheFirstValueOfAKey) {
  Cache cache;
  EXPECT_EQ(cache.find(7), nullptr);
  const auto first = text("first");
  EXPECT_EQ(cache.insert(7, first), first);
  EXPECT_EQ(cache.insert(7, text("second")), first);  // a later builder is handed the kept one
  EXPECT_EQ(cache.find(7), first);
  const auto other = cache.insert(8, text("other"));
  EXPECT_EQ(cache.find(8), other);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(SharedCache, ValuesPastTheBudgetAreReturnedButNotKept) {
  Cache cache(100);
  EXPECT_NE(cache.insert(1, text("a"), 60), nullptr);
  EXPECT_EQ(cache.held_bytes(), 60u);
  const auto big = text("b");
  EXPECT_EQ(cache.insert(2, big, 41), big);  // 101 bytes: handed back for this use only
  EXPECT_EQ(cache.find(2), nullptr);
  const auto fits = cache.insert(3, text("c"), 40);  // exactly the budget
  EXPECT_EQ(cache.find(3), fits);
  EXPECT_EQ(cache.held_bytes(), 100u);
  EXPECT_EQ(cache.insert(1, text("again"), 60)->compare("a"), 0);  // a kept key costs nothing again
  EXPECT_EQ(cache.held_bytes(), 100u);
  EXPECT_EQ(cache.size(), 2u);
  // A count near the top of the range cannot wrap the check around.
  EXPECT_EQ(cache.find(4), nullptr);
  cache.insert(4, text("d"), UINT64_MAX);
  EXPECT_EQ(cache.find(4), nullptr);
}

TEST(SharedCache, ConcurrentFillersOfOneKeyShareOneValue) {
  Cache cache;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t key = 0; key < 200; ++key) {
        auto held = cache.insert(key, std::make_shared<const std::string>(std::to_string(t)));
        if (key == 199) got[t] = held;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 200u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], cache.find(199));
}

}  // namespace
