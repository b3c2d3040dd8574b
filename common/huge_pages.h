// A hint for large result buffers that are written once from start to end.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace common {

// On first touch every 4 KiB page of a fresh buffer costs a fault, and for large reads the faults cost
// more than decoding the values. Transparent huge pages cut them by 512 where the system allows it. A hint
// only: when it is refused nothing changes.
template <typename T>
void advise_huge_pages(const std::vector<T>& values) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(values.data());
  const uintptr_t end = begin + values.capacity() * sizeof(T);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = end & ~(kHuge - 1);
  if (begin != 0 && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace common
