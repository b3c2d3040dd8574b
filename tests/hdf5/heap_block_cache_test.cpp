#include "hdf5/file/heap_block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace hdf5 {
namespace {

// File bytes i % 251, counting its reads from any thread.
class CountingStorage : public Storage {
 public:
  explicit CountingStorage(size_t n) : bytes_(n) {
    for (size_t i = 0; i < n; ++i) bytes_[i] = static_cast<uint8_t>(i % 251);
  }
  uint64_t len() const override { return bytes_.size(); }
  Result<ByteView> read_at(uint64_t offset, uint64_t length) const override {
    reads.fetch_add(1);
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return err(Hdf5Error::UnexpectedEof(offset, length, offset > bytes_.size() ? 0 : bytes_.size() - offset));
    }
    std::shared_ptr<uint8_t[]> buf(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(buf.get(), bytes_.data() + offset, length);
    return ByteView(std::move(buf), length, 0, length);
  }
  mutable std::atomic<int> reads{0};

 private:
  std::vector<uint8_t> bytes_;
};

bool holds_file_bytes(const std::shared_ptr<const std::vector<uint8_t>>& block, uint64_t address, uint64_t length) {
  if (!block || block->size() != length) return false;
  for (uint64_t i = 0; i < length; ++i) {
    if ((*block)[i] != static_cast<uint8_t>((address + i) % 251)) return false;
  }
  return true;
}

// Threads asking for the same blocks at once: each block is read once, the others wait for that read, and
// every asker gets the file's bytes.
TEST(HeapBlockCache, ConcurrentAsksReadEachBlockOnce) {
  const auto storage = std::make_shared<CountingStorage>(64 * 1024);
  const detail::HeapBlockCache cache(storage);
  constexpr int kBlocks = 16, kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 10; ++pass) {
        for (int b = 0; b < kBlocks; ++b) {
          const uint64_t address = uint64_t((b * 7 + t) % kBlocks) * 4096 + 17;
          if (!holds_file_bytes(cache.block(address, 1024), address, 1024)) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(storage->reads.load(), kBlocks);
  EXPECT_EQ(cache.held_bytes(), uint64_t{kBlocks} * 1024);
}

// A block that cannot be read whole is null, holds nothing and is not read again; past the budget a block
// is null without a read.
TEST(HeapBlockCache, BlocksNotToBeHadWholeAreNull) {
  const auto storage = std::make_shared<CountingStorage>(8192);
  const detail::HeapBlockCache cache(storage, 2500);
  EXPECT_EQ(cache.block(8000, 1024), nullptr);
  EXPECT_EQ(cache.block(8000, 1024), nullptr);
  EXPECT_EQ(storage->reads.load(), 1);
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_TRUE(holds_file_bytes(cache.block(0, 1024), 0, 1024));
  EXPECT_TRUE(holds_file_bytes(cache.block(1024, 1024), 1024, 1024));
  EXPECT_EQ(cache.block(2048, 1024), nullptr);
  EXPECT_EQ(storage->reads.load(), 3);
  EXPECT_EQ(cache.held_bytes(), 2048u);
  // The same address asked for another length is a block of its own.
  EXPECT_TRUE(holds_file_bytes(cache.block(0, 100), 0, 100));
  EXPECT_EQ(cache.held_bytes(), 2148u);
}

}  // namespace
}  // namespace hdf5
