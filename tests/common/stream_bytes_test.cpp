// A stream read whole into a growing mapping: every byte in order across the growths of the reserve, from
// a pipe fed in uneven writes and from a regular file, and the limit that stops a runaway stream.
#include "common/stream_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

// A pattern that no two nearby offsets share, so a byte out of place or lost shows.
std::vector<uint8_t> stream_pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Reads `bytes`, written into a pipe by another thread in writes of uneven sizes, with `limit`.
int read_through_pipe(const std::vector<uint8_t>& bytes, common::StreamBytes& out, size_t limit = SIZE_MAX) {
  // The reader stops at the limit and closes its end: the writer then gets EPIPE, not the signal.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  std::thread writer([&] {
    size_t at = 0, step = 1;
    while (at < bytes.size()) {
      const size_t n = std::min(step, bytes.size() - at);
      if (common::write_all(fds[1], bytes.data() + at, n) != 0) break;
      at += n;
      step = step * 7 % 300007 + 1;
    }
    ::close(fds[1]);
  });
  const int e = out.read_to_end(fds[0], limit);
  ::close(fds[0]);  // a writer still blocked on a full pipe gets EPIPE and stops
  writer.join();
  return e;
}

TEST(StreamBytes, APipeIsReadWholeAcrossGrowthsOfTheReserve) {
  // From empty to several doublings of the first reserve (16 MiB), and sizes on either side of a page.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{40} << 20}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> want = stream_pattern(n);
    common::StreamBytes got;
    ASSERT_EQ(read_through_pipe(want, got), 0);
    ASSERT_EQ(got.size(), n);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.data()));
    // Moving the bytes hands over the mapping, not a copy.
    const uint8_t* at = got.data();
    common::StreamBytes moved = std::move(got);
    EXPECT_EQ(moved.data(), at);
    EXPECT_EQ(moved.size(), n);
    EXPECT_TRUE(got.empty());
  }
}

// Letting go of the bytes a reader has passed: nothing for less than the step, then whole huge pages up to
// the offset; what follows stays as it was read, and the bytes stay valid to the end of the stream.
TEST(StreamBytes, BytesPassedAreLetGoOfInSteps) {
  const std::vector<uint8_t> want = stream_pattern(size_t{64} << 20);
  common::StreamBytes got;
  ASSERT_EQ(read_through_pipe(want, got), 0);
  ASSERT_EQ(got.size(), want.size());
  const auto intact = [&] {
    return std::equal(want.begin() + static_cast<ptrdiff_t>(got.discarded()), want.end(), got.data() + got.discarded());
  };
  got.discard_before(size_t{10} << 20);
  EXPECT_EQ(got.discarded(), 0u);
  got.discard_before(size_t{30} << 20);
  EXPECT_LE(got.discarded(), size_t{30} << 20);
  EXPECT_GT(got.discarded(), size_t{28} << 20);
  EXPECT_TRUE(intact());
  const size_t first = got.discarded();
  got.discard_before(first + 4096);  // less than a step beyond: nothing more
  EXPECT_EQ(got.discarded(), first);
  got.discard_before(want.size() + 12345);  // past the end: up to the last huge page boundary inside
  EXPECT_LE(got.discarded(), want.size());
  EXPECT_GT(got.discarded(), want.size() - (size_t{2} << 20));
  EXPECT_TRUE(intact());
  // Moved on, and released, with a part of the mapping already let go of.
  const size_t last = got.discarded();
  common::StreamBytes moved = std::move(got);
  EXPECT_EQ(moved.discarded(), last);
  EXPECT_EQ(moved.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin() + static_cast<ptrdiff_t>(last), want.end(), moved.data() + last));
  EXPECT_EQ(got.discarded(), 0u);
}

TEST(StreamBytes, ARegularFileIsReadWhole) {
  const std::string path = std::string(TOVRA_BINARY_DIR) + "/stream_bytes_test.bin";
  for (const size_t n : {size_t{0}, size_t{5000}, size_t{20} << 20}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> want = stream_pattern(n);
    tovra_test::spit(path, std::string(want.begin(), want.end()));
    common::Fd fd;
    ASSERT_EQ(common::open_fd(path.c_str(), O_RDONLY, fd), 0);
    common::StreamBytes got;
    ASSERT_EQ(got.read_to_end(fd.get()), 0);
    ASSERT_EQ(got.size(), n);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.data()));
  }
  ::unlink(path.c_str());
}

TEST(StreamBytes, AStreamBeyondTheLimitFails) {
  const std::vector<uint8_t> want = stream_pattern(size_t{17} << 20);
  struct Case {
    size_t limit;
    int status;
  };
  for (const Case c : {Case{want.size(), 0}, Case{want.size() - 1, EFBIG}, Case{size_t{16} << 20, EFBIG},
                       Case{0, EFBIG}}) {
    SCOPED_TRACE(c.limit);
    common::StreamBytes got;
    EXPECT_EQ(read_through_pipe(want, got, c.limit), c.status);
    EXPECT_LE(got.size(), c.limit + 1);
    if (c.status == 0) {
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.data()));
    }
  }
}

}  // namespace
