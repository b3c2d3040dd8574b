#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Alloc = common::HugePageAllocator<uint32_t>;
constexpr size_t kHuge = size_t{2} << 20;

// The [start, end) of the mapping of this process that holds `p`, from /proc/self/maps.
std::pair<uintptr_t, uintptr_t> mapping_of(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= a && a < end) return {start, end};
  }
  return {0, 0};
}

TEST(HugePageAllocator, LargeBuffersStartOnAHugePageAndMapLittleMoreThanTheirBytes) {
  struct Case {
    size_t bytes;
    size_t mapped;  // 0: an ordinary heap block
  };
  const Case cases[] = {
      {(size_t{1} << 20) - 4, 0},
      {size_t{3} << 19, (size_t{3} << 19)},             // 1.5 MiB: a third more would make it whole
      {kHuge - 4, kHuge},
      {kHuge, kHuge},
      {kHuge + 4, kHuge + 4096},                       // a huge page more would double it: 4 KiB pages
      {3 * kHuge + 4096 + 12, 3 * kHuge + 2 * 4096},  // a third more: 4 KiB pages
      {4152960, 2 * kHuge},                            // 1440 x 721 floats: 41 KiB short of two huge pages
      {17 * kHuge + 4, 18 * kHuge},                    // under an eighth more: rounded up
  };
  for (const Case& c : cases) {
    const size_t n = c.bytes / sizeof(uint32_t);
    Alloc alloc;
    uint32_t* p = alloc.allocate(n);
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint32_t>(k * 2654435761u);
    bool intact = true;
    for (size_t k = 0; k < n; ++k) intact = intact && p[k] == static_cast<uint32_t>(k * 2654435761u);
    EXPECT_TRUE(intact) << c.bytes;
    if (c.mapped != 0) {
      // Each mapped buffer starts on a huge page, whether or not it ends on one.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << c.bytes;
      // The parts mapped only to find an aligned start are returned.
      const auto [start, end] = mapping_of(p);
      EXPECT_EQ(start, reinterpret_cast<uintptr_t>(p)) << c.bytes;
      EXPECT_EQ(end - start, c.mapped) << c.bytes;
    }
    alloc.deallocate(p, n);
  }
}

TEST(HugePageAllocator, VectorsGrowAcrossTheThresholdAndCopyBetweenKinds) {
  std::vector<uint32_t, Alloc> v;
  const size_t n = 3 * kHuge / sizeof(uint32_t) + 1000;
  for (size_t k = 0; k < n; ++k) v.push_back(static_cast<uint32_t>(k ^ 0x5A5A5A5Au));
  const std::vector<uint32_t> plain(v.begin(), v.end());
  std::vector<uint32_t, Alloc> copy(plain.begin(), plain.end());
  ASSERT_EQ(copy.size(), n);
  bool same = true;
  for (size_t k = 0; k < n; ++k) same = same && copy[k] == static_cast<uint32_t>(k ^ 0x5A5A5A5Au);
  EXPECT_TRUE(same);
  copy.resize(10);
  copy.shrink_to_fit();
  EXPECT_EQ(copy[9], 9u ^ 0x5A5A5A5Au);
}

// Whether each 4 KiB page of [begin, end) is resident.
std::vector<bool> resident(uintptr_t begin, uintptr_t end) {
  std::vector<unsigned char> flags((end - begin) / 4096);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) return {};
  std::vector<bool> out;
  for (unsigned char f : flags) out.push_back(f & 1);
  return out;
}

// Storage in a mapping of its own, 3 pages past a huge-page boundary.
template <typename T>
struct FreshMapping {
  using value_type = T;
  static constexpr size_t kOffset = 3 * 4096;
  FreshMapping() = default;
  template <typename U>
  FreshMapping(const FreshMapping<U>&) {}
  T* allocate(size_t n) {
    void* m = ::mmap(nullptr, n * sizeof(T) + kOffset + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
    return reinterpret_cast<T*>(aligned + kOffset);
  }
  void deallocate(T*, size_t) {}  // the test's few mappings go with the process
  template <typename U>
  bool operator==(const FreshMapping<U>&) const { return true; }
};

TEST(PrefaultUnalignedHead, FaultsInThePagesBeforeTheFirstHugePageAndNothingAfter) {
  {
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool supported = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, 4096);
    if (!supported) GTEST_SKIP() << "this kernel does not prefault on request";
  }
  // Fresh, never touched, and starting 12 KiB into a mapping that is itself aligned, so the head is known.
  std::vector<double, FreshMapping<double>> values;
  values.reserve(3 * kHuge / sizeof(double));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(values.data()) % kHuge, 3 * 4096u);
  const auto begin = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t boundary = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t first_page = (begin + 4095) & ~uintptr_t{4095};
  common::prefault_unaligned_head(values);
  if (boundary > first_page) {
    const std::vector<bool> head = resident(first_page, boundary);
    ASSERT_EQ(head.size(), (boundary - first_page) / 4096);
    EXPECT_EQ(std::count(head.begin(), head.end(), false), 0);
  }
  // Past the boundary nothing was touched: the storage stays address space until it is written.
  const std::vector<bool> rest = resident(boundary, boundary + kHuge);
  ASSERT_EQ(rest.size(), kHuge / 4096);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), true), 0);
  EXPECT_TRUE(values.empty());
}

TEST(HugePageAllocator, RefusesACountWhoseBytesWouldWrap) {
  Alloc alloc;
  EXPECT_THROW((void)alloc.allocate(SIZE_MAX / sizeof(uint32_t)), std::bad_array_new_length);
}

}  // namespace
