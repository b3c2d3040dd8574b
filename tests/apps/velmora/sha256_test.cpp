// The statics key against the system's sha256sum around the 1 MiB read block and below it.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/velmora/sha256.h"
#include "tests/apps/velmora/velmora_process.h"

namespace {

using velmora_test::ScratchDir;

class Sha256Sizes : public ::testing::TestWithParam<size_t> {};

TEST_P(Sha256Sizes, MatchesSha256sum) {
  ScratchDir dir;
  const auto path = dir / "payload";
  std::string bytes(GetParam(), '\0');
  std::mt19937_64 rng(GetParam());
  for (auto& b : bytes) b = static_cast<char>(rng());
  velmora_test::spit(path, bytes);
  auto key = velmora::sha256_file(path.string());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, velmora_test::sha256sum_key(path));
  EXPECT_EQ(key->size(), 71u);
}

constexpr size_t kMiB = size_t{1} << 20;
INSTANTIATE_TEST_SUITE_P(AroundTheBlock, Sha256Sizes,
                         ::testing::Values(size_t{0}, size_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17));

// A pipe reports no size, so its bytes go through the smallest buffer, many reads of it: the key is still
// the one of the same bytes in a regular file.
TEST(Sha256Sizes, PipeOfUnknownLengthMatchesTheFile) {
  ScratchDir dir;
  const auto fifo = dir / "pipe";
  const auto copy = dir / "copy";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes(3 * 4096 + 5, '\0');
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  velmora_test::spit(copy, bytes);
  std::thread writer([&] { velmora_test::spit(fifo, bytes); });
  auto key = velmora::sha256_file(fifo.string());
  writer.join();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, velmora_test::sha256sum_key(copy));
}

TEST(Sha256Errors, SystemMessageWithoutPath) {
  ScratchDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{(dir / "missing").string(), velmora_test::os_error(ENOENT)},
                        Case{dir.path().string(), velmora_test::os_error(EISDIR)},
                        Case{std::string("pay\0load", 8), "file name contained an unexpected NUL byte"}}) {
    auto key = velmora::sha256_file(c.path);
    ASSERT_FALSE(key.ok()) << c.path;
    EXPECT_EQ(key.error(), c.message);
  }
}

}  // namespace
