// A value computed on first use: the first value stored stays, whether it came as a value or shared, and
// threads racing to fill the cell all go on with that one.
#include "common/once_cell.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OnceCell, KeepsTheFirstValueStored) {
  const common::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  const std::string* first = cell.set("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(cell.set("second"), first);
  EXPECT_EQ(cell.offer(std::make_shared<const std::string>("third")), first);
  EXPECT_EQ(cell.get(), first);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(OnceCell, AnOfferedValueIsSharedNotCopied) {
  common::OnceCell<std::vector<int>> cell;
  auto shared = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
  EXPECT_EQ(cell.offer(shared), shared.get());
  EXPECT_EQ(cell.set({4}), shared.get());
  EXPECT_EQ(shared.use_count(), 2);  // here and in the cell
}

TEST(OnceCell, RacingFillersAllSeeOneValue) {
  common::OnceCell<std::string> cell;
  constexpr int kThreads = 8;
  std::vector<const std::string*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string* seen = cell.get();
      got[t] = seen ? seen : cell.set(std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], cell.get());
}

}  // namespace
