#include "hdf5/file/buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hdf5::detail::BufferPool;
using hdf5::SharedBytes;

constexpr size_t kPage = BufferPool::kMinSize;

struct GiveCase {
  std::string name;
  std::vector<size_t> given;  // sizes given back, in order
  size_t spares;              // kept after
};

class BufferPoolGive : public ::testing::TestWithParam<GiveCase> {};

TEST_P(BufferPoolGive, KeepsSparesWithinItsBounds) {
  const GiveCase& c = GetParam();
  auto pool = std::make_shared<BufferPool>();
  // Buffers made by another pool (cheaply: the tests themselves are built unoptimised).
  BufferPool maker;
  for (size_t n : c.given) pool->give(maker.take(n));
  EXPECT_EQ(pool->spare_count(), c.spares);
  EXPECT_EQ(pool->made(), 0u);
  EXPECT_EQ(pool->reused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BufferPoolGive,
    ::testing::Values(GiveCase{"APageIsKept", {kPage}, 1},
                      GiveCase{"LessThanAPageIsNot", {kPage - 1, 0}, 0},
                      GiveCase{"AtMostTheCount", std::vector<size_t>(BufferPool::kMaxCount + 5, kPage),
                               BufferPool::kMaxCount},
                      GiveCase{"AtMostTheBytes", {BufferPool::kMaxBytes / 2, BufferPool::kMaxBytes / 2, kPage}, 2},
                      GiveCase{"ASmallerOneStillFitsAfterALargeOneDidNot",
                               {BufferPool::kMaxBytes - kPage, 2 * kPage, kPage},
                               2},
                      GiveCase{"OneLargerThanTheBytesIsNot", {BufferPool::kMaxBytes + 1}, 0}),
    [](const ::testing::TestParamInfo<GiveCase>& info) { return info.param.name; });

TEST(BufferPool, TakeReusesTheNewestOfTheSizeAndAMissDropsTheOldest) {
  auto pool = std::make_shared<BufferPool>();
  common::ByteBuffer fresh = pool->take(2 * kPage);
  EXPECT_EQ(fresh.size(), 2 * kPage);
  EXPECT_EQ(pool->made(), 1u);
  pool->give(common::ByteBuffer(kPage, 1));      // oldest
  pool->give(common::ByteBuffer(2 * kPage, 2));
  pool->give(common::ByteBuffer(2 * kPage, 3));  // newest of its size
  common::ByteBuffer reused = pool->take(2 * kPage);
  ASSERT_EQ(reused.size(), 2 * kPage);
  EXPECT_EQ(reused[0], 3);  // its old bytes, not zeros
  EXPECT_EQ(pool->reused(), 1u);
  EXPECT_EQ(pool->spare_count(), 2u);
  // No spare of 3 pages: a new buffer, and the oldest spare (one page) goes.
  EXPECT_EQ(pool->take(3 * kPage).size(), 3 * kPage);
  EXPECT_EQ(pool->made(), 2u);
  EXPECT_EQ(pool->spare_count(), 1u);
  EXPECT_EQ(pool->take(2 * kPage)[0], 2);
  EXPECT_EQ(pool->spare_count(), 0u);
  EXPECT_EQ(pool->reused(), 2u);
  pool->give(common::ByteBuffer(kPage, 1));
  pool->clear();
  EXPECT_EQ(pool->spare_count(), 0u);
  // After a clear the bytes bound counts from nothing again.
  pool->give(BufferPool().take(BufferPool::kMaxBytes));
  EXPECT_EQ(pool->spare_count(), 1u);
}

TEST(BufferPool, SharedBytesGiveTheirBufferBackOnlyWhileThePoolLives) {
  auto pool = std::make_shared<BufferPool>();
  SharedBytes a = pool->share(common::ByteBuffer(kPage, 7));
  SharedBytes a2 = a;
  a.reset();
  EXPECT_EQ(pool->spare_count(), 0u);  // still read
  a2.reset();
  EXPECT_EQ(pool->spare_count(), 1u);
  EXPECT_EQ(pool->take(kPage)[0], 7);

  SharedBytes survivor = pool->share(common::ByteBuffer(kPage, 8));
  pool.reset();
  EXPECT_EQ((*survivor)[0], 8);
  survivor.reset();  // freed, with no pool to give it to
}

// The last references of shared bytes go on many threads at once while others take buffers: every buffer
// is either kept or freed, and the counts add up.
TEST(BufferPool, BytesLetGoOfOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  auto pool = std::make_shared<BufferPool>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kEach; ++i) {
        common::ByteBuffer b = pool->take(kPage);
        b[0] = uint8_t(t);
        SharedBytes shared = pool->share(std::move(b));
        EXPECT_EQ((*shared)[0], uint8_t(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool->made() + pool->reused(), uint64_t{kThreads} * kEach);
  EXPECT_LE(pool->made(), uint64_t{kThreads});
  EXPECT_GE(pool->spare_count(), 1u);
  EXPECT_LE(pool->spare_count(), size_t{kThreads});
}

}  // namespace
