// A stream (a pipe, a FIFO, a character device) read whole into memory at about the speed its writer can
// fill it: the bytes go straight from read(2) into one anonymous mapping, which grows by mremap(2) (the
// kernel moves its pages, nothing is copied) and is faulted in a few megabytes at a time in huge pages,
// so the buffer never holds two copies of the input and never takes a trap per 4 KiB page.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/io.h"

namespace common {

// Bytes owned by one private anonymous mapping. Only what was written is resident: the reserve beyond it
// is address space.
class StreamBytes {
 public:
  StreamBytes() = default;
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;
  StreamBytes(StreamBytes&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        populated_(std::exchange(o.populated_, 0)),
        discarded_(std::exchange(o.discarded_, 0)) {}
  StreamBytes& operator=(StreamBytes&& o) noexcept {
    if (this != &o) {
      release();
      base_ = std::exchange(o.base_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      populated_ = std::exchange(o.populated_, 0);
      discarded_ = std::exchange(o.discarded_, 0);
    }
    return *this;
  }
  ~StreamBytes() { release(); }

  const uint8_t* data() const { return base_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {base_, size_}; }

  // Lets go of the bytes before `offset`, for a reader of the bytes read whole that only moves forward
  // (nothing is appended after it): their pages, in whole huge
  // pages and several megabytes at a time, go back to the system, and the addresses are unmapped, so that
  // touching them afterwards faults instead of reading zeros. The bytes from discarded() on stay.
  void discard_before(size_t offset) {
    if (offset > size_) offset = size_;
    const auto start = reinterpret_cast<uintptr_t>(base_);
    const uintptr_t cut = (start + offset) & ~(uintptr_t{kHuge} - 1);
    const uintptr_t from = start + discarded_;
    if (base_ == nullptr || cut < from + kDiscardStep) return;
    if (::munmap(reinterpret_cast<void*>(from), cut - from) == 0) discarded_ = cut - start;
  }
  size_t discarded() const { return discarded_; }

  // Appends everything `fd` yields until end of file. More than `limit` bytes in all stops the read with
  // EFBIG, so a runaway stream cannot exhaust memory; ENOMEM when no address space is left for the reserve.
  // Returns 0 or the errno of the failure; the bytes read before a failure stay.
  int read_to_end(int fd, size_t limit = SIZE_MAX) {
    struct stat st {};
    const bool have_stat = ::fstat(fd, &st) == 0;
    // A regular file's size is what the kernel holds, not a claim read from the input: reserve it once,
    // with a page more so that the read that sees its end needs no growth.
    if (have_stat && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < limit) {
      if (const int e = reserve(size_ + static_cast<size_t>(st.st_size) + kPage)) return e;
    }
    // A pipe hands over at most its capacity per read, each read a wake-up of the writer: the largest
    // capacity an unprivileged process may set takes sixteen times fewer of them than the default. A
    // refusal leaves the pipe as it was.
    if (have_stat && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, int{1} << 20);
    for (;;) {
      if (size_ > limit) return EFBIG;
      if (size_ == capacity_) {
        if (capacity_ > SIZE_MAX / 2) return ENOMEM;
        if (const int e = reserve(capacity_ == 0 ? kFirstReserve : capacity_ * 2)) return e;
      }
      populate_ahead();
      // Never more than one byte past the limit: that byte tells a stream beyond it from one that ends there.
      const size_t room = capacity_ - size_;
      const size_t want = limit - size_ < room ? limit - size_ + 1 : room;
      size_t n = 0;
      if (const int e = read_some(fd, base_ + size_, want, &n)) return e;
      if (n == 0) {
        shrink_to_fit();
        return 0;
      }
      size_ += n;
    }
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kFirstReserve = size_t{16} << 20;
  // How far ahead of the bytes read the pages are faulted in by one call at most: a few huge pages, so the
  // resident memory past the input stays small.
  static constexpr size_t kPopulateStep = size_t{8} << 20;
  // The least that discard_before gives back at once: each unmapping interrupts every thread that has read
  // the bytes, so it is done a few times per hundred megabytes, not per message.
  static constexpr size_t kDiscardStep = size_t{16} << 20;

  // Grows the reserve to at least `want` bytes (rounded up to whole pages), moving the mapping if the
  // kernel must; the bytes and the pages already faulted in move with it.
  int reserve(size_t want) {
    if (want <= capacity_) return 0;
    if (want > SIZE_MAX - kHuge) return ENOMEM;
    const size_t len = (want + kPage - 1) & ~(kPage - 1);
    void* m = base_ == nullptr
                  ? ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                  : ::mremap(base_, capacity_, len, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) return errno;
    base_ = static_cast<uint8_t*>(m);
    capacity_ = len;
    // A hint: where huge pages are refused, the small pages are faulted in by populate_ahead all the same.
    (void)::madvise(base_, capacity_, MADV_HUGEPAGE);
    return 0;
  }

  // Faults in the pages the next reads will fill before read(2) touches them one at a time: as far ahead as
  // has been read, from one huge page up to kPopulateStep, so a small stream faults in little more than
  // itself.
  void populate_ahead() {
    const size_t ahead = size_ < kHuge ? kHuge : (size_ < kPopulateStep ? size_ : kPopulateStep);
    if (populated_ > size_ + ahead / 2 || populated_ >= capacity_) return;
    const size_t from = populated_ > size_ ? populated_ : (size_ & ~(kPage - 1));
    size_t to = (size_ + ahead + kHuge - 1) & ~(kHuge - 1);
    if (to > capacity_) to = capacity_;
    if (to > from) (void)::madvise(base_ + from, to - from, MADV_POPULATE_WRITE);
    populated_ = to;
  }

  // Returns the reserve past the last page of bytes, with the pages faulted in ahead of them, to the system:
  // what stays resident is what was read.
  void shrink_to_fit() {
    if (size_ == 0) {
      release();
      return;
    }
    const size_t len = (size_ + kPage - 1) & ~(kPage - 1);
    if (len >= capacity_) return;
    if (::munmap(base_ + len, capacity_ - len) != 0) return;
    capacity_ = len;
    if (populated_ > len) populated_ = len;
  }

  void release() {
    // Only what is still mapped: the addresses let go of may have been mapped anew by someone else since.
    if (base_ != nullptr && capacity_ > discarded_) ::munmap(base_ + discarded_, capacity_ - discarded_);
    base_ = nullptr;
    size_ = capacity_ = populated_ = discarded_ = 0;
  }

  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t populated_ = 0;  // the bytes from the start already faulted in
  size_t discarded_ = 0;  // the bytes from the start already let go
};

}  // namespace common
