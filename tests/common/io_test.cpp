#include "common/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A file of `n` bytes 0, 1, 2, ... opened read-only; the name is gone once it is open.
common::Fd file_of(size_t n) {
  char name[] = "/tmp/tovra_io_test_XXXXXX";
  const int w = ::mkstemp(name);
  EXPECT_GE(w, 0);
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(common::write_all(w, bytes.data(), n), 0);
  ::close(w);
  common::Fd fd;
  EXPECT_EQ(common::open_fd(name, O_RDONLY, fd), 0);
  ::unlink(name);
  return fd;
}

// A range read whole, one the file ends inside (as a file cut after it was measured), and a failed read:
// each has its own result, and the bytes read before the end are counted.
TEST(IoOpenedRange, WholeShortAndFailedReads) {
  const common::Fd fd = file_of(10);
  struct Case {
    uint64_t offset;
    size_t len;
    int want;
    size_t got;
  };
  for (const Case c : {Case{4, 6, 0, 6}, Case{0, 0, 0, 0}, Case{4, 10, common::kFileShrank, 6},
                       Case{10, 1, common::kFileShrank, 0}, Case{40, 3, common::kFileShrank, 0}}) {
    std::vector<unsigned char> out(c.len + 1, 0xee);
    size_t got = 99;
    EXPECT_EQ(common::pread_opened_range(fd.get(), out.data(), c.len, c.offset, &got), c.want) << c.offset;
    EXPECT_EQ(got, c.got) << c.offset;
    for (size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], c.offset + i) << c.offset;
  }
  unsigned char b = 0;
  size_t got = 99;
  EXPECT_EQ(common::pread_opened_range(-1, &b, 1, 0, &got), EBADF);
}

// Each reader's wording of a cut file, word for word as its error lines have always given it.
TEST(IoOpenedRange, ShrankTexts) {
  EXPECT_EQ(common::file_shrank_text(3, 16, 40, 4096),
            "the file shrank while it was read: 3 of 16 bytes at offset 40, but it had 4096 bytes when opened");
  EXPECT_EQ(common::file_shrank_text_in_message(7, 200, 12),
            "the file shrank while it was read: 200 bytes wanted at offset 12, 7 there");
}

}  // namespace
