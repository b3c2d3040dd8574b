// The allocation policy velmora runs under: a large block freed goes back to the system at once, even after
// a larger one was freed before it (which moves glibc's own threshold up and puts later blocks in its heap).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apps/velmora/memory_policy.h"

namespace velmora {
namespace {

uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// A block written whole, so that every page of it is resident.
std::unique_ptr<uint8_t[]> written_block(size_t n) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
  std::memset(block.get(), 1, n);
  return block;
}

TEST(MemoryPolicy, AFreedLargeBlockLeavesTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks its own way";
#endif
  ASSERT_TRUE(map_large_buffers());
  constexpr size_t kMiB = size_t{1} << 20;
  // The larger block freed first is what would move the threshold past the next one.
  written_block(24 * kMiB).reset();
  std::unique_ptr<uint8_t[]> block = written_block(8 * kMiB);
  // A smaller block after it (below any threshold, and of a size no free list holds), so that it would not
  // be the top of the heap, whose end is given back anyway.
  std::unique_ptr<uint8_t[]> after = written_block(256 * 1024);
  const uint64_t held = resident_bytes();
  block.reset();
  const uint64_t freed = resident_bytes();
  ASSERT_GT(held, 0u);
  EXPECT_GE(held, freed + 7 * kMiB) << "resident " << held << " bytes with the block, " << freed << " after";
}

}  // namespace
}  // namespace velmora
