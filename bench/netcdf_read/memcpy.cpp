// The floor for a reader: the file's bytes, mapped from the page cache, copied into fresh memory. The
// destination gets the same transparent-huge-page hint as the access layer's result buffers, so that
// the floor is not inflated by page faults the reader avoids. Prints the best wall time of several passes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [passes]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  constexpr size_t kHuge = size_t{2} << 20;
  double best = 1e300;
  unsigned long long check = 0;
  size_t size = 0;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 1;
    size = static_cast<size_t>(st.st_size);
    void* src = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (src == MAP_FAILED) return 1;
    const size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    auto* dst = static_cast<unsigned char*>(std::aligned_alloc(kHuge, rounded));
    if (dst == nullptr) return 1;
    madvise(dst, rounded, MADV_HUGEPAGE);
    std::memcpy(dst, src, size);
    munmap(src, size);
    for (size_t i = 0; i < size; i += 4096) check += dst[i];
    std::free(dst);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.6f %zu %llu\n", best, size, check);
  return 0;
}
