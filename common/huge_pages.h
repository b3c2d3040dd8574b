// Huge pages for large buffers that are written once from start to end: a hint for a vector's storage, and
// an allocator whose storage is aligned and hinted before its first touch.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace common {

// On first touch every 4 KiB page of a fresh buffer costs a fault, and for large reads the faults cost
// more than decoding the values. Transparent huge pages cut them by 512 where the system allows it. A hint
// only: when it is refused nothing changes.
template <typename T, typename A>
void advise_huge_pages(const std::vector<T, A>& values) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t end = begin + values.capacity() * sizeof(T);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = end & ~(kHuge - 1);
  if (begin != 0 && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Faults in, in one call rather than one trap per page, the small pages of a vector's storage before its
// first huge-page boundary, which the hint cannot reach: at most 2 MiB, written at once, so only for storage
// about to be written from its start. A hint too: a kernel that refuses it leaves the pages to fault in.
template <typename T, typename A>
void prefault_unaligned_head(const std::vector<T, A>& values) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t end = std::min(begin + values.capacity() * sizeof(T), (begin + kHuge - 1) & ~(kHuge - 1));
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  if (begin != 0 && end > first) {
    ::madvise(reinterpret_cast<void*>(first), (end - first) & ~(kPage - 1), MADV_POPULATE_WRITE);
  }
}

// A vector of n elements whose pages were hinted and then faulted in by one call before anything touches
// them, so that filling it costs no trap per page: for buffers made one after another (decoded chunks),
// where the traps would cost more than the data. Hints only, as above. The elements are added as the
// allocator adds them without a value: value-initialised by the standard one, left unwritten by
// DefaultInitAllocator (common/byte_buffer.h) for a buffer about to be written whole.
template <typename T, typename A = std::allocator<T>>
std::vector<T, A> prefaulted_vector(size_t n) {
  constexpr uintptr_t kPage = 4096;
  std::vector<T, A> v;
  v.reserve(n);
  advise_huge_pages(v);
  const auto begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t end = (begin + v.capacity() * sizeof(T)) & ~(kPage - 1);
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  if (begin != 0 && end > first + 16 * kPage) {
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
  v.resize(n);
  return v;
}

// A vector of n value-initialised elements whose pages were hinted before the first touch.
template <typename T>
std::vector<T> hinted_vector(size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v);
  v.resize(n);
  return v;
}

// An allocator for large buffers that are filled soon after they are allocated. Below 1 MiB it is the
// ordinary heap. From 1 MiB up each buffer is its own mapping starting on a huge-page boundary
// and hinted before anything touches it, so that it faults in huge pages: a heap block has its header
// written first, which fixes the page size of its first 2 MiB, and its interior is rarely aligned. A tail
// beyond the last whole huge page is mapped up to the next one when that adds at most an eighth to the
// buffer (a large tail in small pages would cost more faults than the rest); otherwise the mapping ends on
// the buffer's last 4 KiB page, so resident memory stays close to what the buffer holds.
//
// With `kUninitialised`, elements a container adds without a value (resize, a sized constructor) are
// default-initialised, which leaves trivial types unwritten: for buffers whose every element is written
// next, where value-initialising would write the whole buffer once more.
template <typename T, bool kUninitialised = false>
struct HugePageAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = HugePageAllocator<U, kUninitialised>;
  };
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kPage = 4096;
  static constexpr size_t kMapped = size_t{1} << 20;  // the smallest buffer given its own mapping

  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U, kUninitialised>&) noexcept {}

  template <typename U>
    requires kUninitialised
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - 2 * kHuge) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    const size_t len = mapped_length(bytes);
    // Mapped one huge page short of a page longer than needed, so that an aligned start lies inside; the
    // parts before it and after the buffer are returned at once.
    const size_t span = len + kHuge - kPage;
    void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = (base + kHuge - 1) & ~(kHuge - 1);
    if (start > base) ::munmap(m, start - base);
    const uintptr_t end = start + len;
    if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
    ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(start);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) {
      ::operator delete(p);
      return;
    }
    ::munmap(p, mapped_length(bytes));
  }

  template <typename U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U, kUninitialised>&) noexcept {
    return true;
  }

 private:
  static size_t mapped_length(size_t bytes) {
    const size_t whole = (bytes + kHuge - 1) & ~(kHuge - 1);
    if (whole - bytes <= bytes / 8) return whole;
    return (bytes + kPage - 1) & ~(kPage - 1);
  }
};

}  // namespace common
