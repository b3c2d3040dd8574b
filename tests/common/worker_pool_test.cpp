// Tasks handed to the worker pool without waiting: each body runs exactly once, results are collected in
// any order the caller likes, failures and exceptions come back from wait(), a task that no worker has
// started runs on the thread that waits for it, an uncollected task is waited for when dropped, and tasks
// share the workers with parallel loops; a helped loop's caller takes items itself, so its loop moves while
// every worker is busy. Also run under ThreadSanitizer (label tsan).
#include "common/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TestError {
  std::string text;
};

}  // namespace

template <>
struct common::WorkerPoolError<TestError> {
  static TestError from_exception(std::string text) { return TestError{"exception: " + std::move(text)}; }
};

namespace {

using common::WorkerPool;
using Status = common::Result<void, TestError>;
using Task = WorkerPool::Task<TestError>;

// A gate the test opens once: bodies that pass through it block their worker until then.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::vector<size_t> pool_sizes() {
  std::vector<size_t> sizes = {1, 2};
  if (common::available_processors() > 2) sizes.push_back(common::available_processors());
  return sizes;
}

TEST(WorkerPoolTask, EveryBodyRunsOnceAndIsCollectedInSubmitOrder) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    constexpr size_t kTasks = 500;
    std::vector<uint64_t> out(kTasks, 0);
    std::vector<std::atomic<int>> runs(kTasks);
    // A sliding window of tasks, as a reader that goes on reading while earlier items decode.
    std::deque<Task> window;
    size_t collected = 0;
    for (size_t i = 0; i < kTasks; ++i) {
      window.push_back(pool.submit([&, i]() -> Status {
        runs[i].fetch_add(1);
        out[i] = i * 3 + 1;
        return {};
      }));
      if (window.size() > 2 * workers) {
        Status s = window.front().wait();
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(out[collected], collected * 3 + 1);  // visible once wait() returned
        window.pop_front();
        ++collected;
      }
    }
    while (!window.empty()) {
      ASSERT_TRUE(window.front().wait().ok());
      EXPECT_EQ(out[collected], collected * 3 + 1);
      window.pop_front();
      ++collected;
    }
    EXPECT_EQ(collected, kTasks);
    for (size_t i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "workers=" << workers << " task " << i;
  }
}

TEST(WorkerPoolTask, FailuresAndExceptionsComeBackFromWait) {
  WorkerPool pool(2);
  Task failing = pool.submit([]() -> Status { return common::err(TestError{"field 3 failed"}); });
  Task throwing = pool.submit([]() -> Status { throw std::runtime_error("boom"); });
  Task odd = pool.submit([]() -> Status { throw 7; });
  Task fine = pool.submit([]() -> Status { return {}; });
  EXPECT_TRUE(failing.valid());
  Status s = failing.wait();
  EXPECT_FALSE(failing.valid());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "field 3 failed");
  s = throwing.wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "exception: parallel work item failed: boom");
  s = odd.wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "exception: parallel work item failed: unknown exception");
  EXPECT_TRUE(fine.wait().ok());
  // One failure stops nothing else: tasks are independent.
  std::atomic<int> n{0};
  std::vector<Task> more;
  for (int i = 0; i < 20; ++i) {
    more.push_back(pool.submit([&, i]() -> Status {
      n.fetch_add(1);
      if (i % 2) return common::err(TestError{std::to_string(i)});
      return {};
    }));
  }
  for (int i = 0; i < 20; ++i) {
    s = more[i].wait();
    EXPECT_EQ(s.ok(), i % 2 == 0);
    if (!s.ok()) {
      EXPECT_EQ(s.error().text, std::to_string(i));
    }
  }
  EXPECT_EQ(n.load(), 20);
}

TEST(WorkerPoolTask, AnUnstartedTaskRunsOnTheWaitingThread) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<std::thread::id> first_ran{};
  std::thread::id second_ran;
  // The one worker is held by the first task, so the second is still queued when it is waited for.
  Task first = pool.submit([&]() -> Status {
    first_ran.store(std::this_thread::get_id());
    gate.pass();
    return {};
  });
  while (first_ran.load() == std::thread::id()) std::this_thread::yield();
  Task second = pool.submit([&]() -> Status {
    second_ran = std::this_thread::get_id();
    return {};
  });
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(second.ready());
  ASSERT_TRUE(second.wait().ok());
  EXPECT_EQ(second_ran, std::this_thread::get_id());
  EXPECT_FALSE(first.ready());
  gate.open();
  while (!first.ready()) std::this_thread::yield();
  ASSERT_TRUE(first.wait().ok());
  EXPECT_NE(first_ran.load(), std::this_thread::get_id());
  // The worker passes over the task it no longer has to run and takes new work.
  std::atomic<std::thread::id> third_ran{};
  Task third = pool.submit([&]() -> Status {
    third_ran.store(std::this_thread::get_id());
    return {};
  });
  while (third_ran.load() == std::thread::id()) std::this_thread::yield();  // a worker's run, not the caller's
  ASSERT_TRUE(third.wait().ok());
  EXPECT_EQ(third_ran.load(), first_ran.load());
}

TEST(WorkerPoolTask, ADroppedTaskIsWaitedFor) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  {
    std::vector<int> owned(1000, 0);  // the bodies write into the submitter's storage
    std::vector<Task> tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.push_back(pool.submit([&, i]() -> Status {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (size_t k = static_cast<size_t>(i); k < owned.size(); k += 40) owned[k] = i;
        done.fetch_add(1);
        return {};
      }));
    }
    // Assigning over a task waits for the one it held, too.
    tasks[5] = pool.submit([&]() -> Status {
      done.fetch_add(1);
      return {};
    });
    EXPECT_GE(done.load(), 1);
  }  // the tasks end before `owned` goes
  EXPECT_EQ(done.load(), 41);
}

TEST(WorkerPoolTask, SubmittedFromAWorkerItRunsThere) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  const Status s = pool.parallel_for(8, [&](size_t) -> Status {
    const auto me = std::this_thread::get_id();
    std::thread::id ran;
    Task t = pool.submit([&]() -> Status {
      ran = std::this_thread::get_id();
      inner.fetch_add(1);
      return {};
    });
    EXPECT_EQ(ran, me);  // already run: no worker waits for another
    return t.wait();
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(inner.load(), 8);
}

TEST(WorkerPoolTask, TasksAndLoopsShareThePool) {
  WorkerPool pool(3);
  std::atomic<int> task_runs{0};
  std::thread looper([&] {
    for (int round = 0; round < 30; ++round) {
      std::vector<int> out(50, 0);
      const Status s = pool.parallel_for(out.size(), [&](size_t i) -> Status {
        out[i] = 1;
        return {};
      });
      int sum = 0;
      for (int v : out) sum += v;
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(sum, 50);
    }
  });
  std::deque<Task> window;
  for (int i = 0; i < 300; ++i) {
    window.push_back(pool.submit([&]() -> Status {
      task_runs.fetch_add(1);
      return {};
    }));
    if (window.size() > 6) {
      EXPECT_TRUE(window.front().wait().ok());
      window.pop_front();
    }
  }
  for (auto& t : window) EXPECT_TRUE(t.wait().ok());
  looper.join();
  EXPECT_EQ(task_runs.load(), 300);
}

// A helped loop queued behind a task that holds every worker still runs: the caller takes its items. The
// held worker lets go after a while in any case, so that a caller that does not help fails the count
// instead of hanging.
TEST(WorkerPoolHelpedLoop, TheCallerRunsItsItemsWhileTheWorkersAreBusy) {
  WorkerPool pool(1);
  std::mutex m;
  std::condition_variable cv;
  bool loop_done = false;
  std::atomic<bool> holding{false};
  Task hold = pool.submit([&]() -> Status {
    holding.store(true);
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return loop_done; });
    return {};
  });
  while (!holding.load()) std::this_thread::yield();
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran(64);
  const Status s = pool.parallel_for_helped(ran.size(), [&](size_t i) -> Status {
    ran[i] = std::this_thread::get_id();
    return {};
  });
  {
    std::lock_guard lock(m);
    loop_done = true;
  }
  cv.notify_all();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(hold.wait().ok());
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], caller) << i;
  EXPECT_EQ(pool.items_run_by_callers(), ran.size());
}

// With idle workers the items are shared between them and the caller, each run once, errors as in
// parallel_for; a plain parallel_for leaves the caller out of the count.
TEST(WorkerPoolHelpedLoop, EveryItemRunsOnceAndTheFirstErrorIsTheResult) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    std::vector<std::atomic<int>> runs(5000);
    ASSERT_TRUE(pool.parallel_for_helped(runs.size(), [&](size_t i) -> Status {
                      runs[i].fetch_add(1);
                      return {};
                    }).ok());
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    const uint64_t helped = pool.items_run_by_callers();
    EXPECT_LE(helped, runs.size());
    ASSERT_TRUE(pool.parallel_for(100, [](size_t) -> Status { return {}; }).ok());
    EXPECT_EQ(pool.items_run_by_callers(), helped);

    const Status s = pool.parallel_for_helped(300, [](size_t i) -> Status {
      if (i == 123) return common::err(TestError{"item 123"});
      return {};
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "item 123");
  }
}

// Loops started inside a helped loop's items, on the caller or on a worker, run to their end.
TEST(WorkerPoolHelpedLoop, NestedLoopsEnd) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  const Status s = pool.parallel_for_helped(16, [&](size_t) -> Status {
    return pool.parallel_for_helped(8, [&](size_t) -> Status {
      inner.fetch_add(1);
      return {};
    });
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(inner.load(), 16 * 8);
}

// A loop handed over without waiting: every item runs once while the submitter goes on; the items no
// worker has started when it waits run on the waiting thread; the first failure is the task's result.
TEST(WorkerPoolSubmittedLoop, ItemsRunOnceAndTheWaiterTakesTheUnstartedOnes) {
  for (size_t workers : pool_sizes()) {
    WorkerPool pool(workers);
    std::vector<std::atomic<int>> runs(3000);
    Task t = pool.submit_for(runs.size(), [&](size_t i) -> Status {
      runs[i].fetch_add(1);
      return {};
    });
    ASSERT_TRUE(t.wait().ok());
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }

  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> holding{false};
  Task hold = pool.submit([&]() -> Status {
    holding.store(true);
    gate.pass();
    return {};
  });
  while (!holding.load()) std::this_thread::yield();
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran(20);
  Task loop = pool.submit_for(ran.size(), [&](size_t i) -> Status {
    ran[i] = std::this_thread::get_id();
    if (i == 7) return common::err(TestError{"item 7"});
    return {};
  });
  EXPECT_FALSE(loop.ready());
  const Status s = loop.wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "item 7");
  // The one worker is held, so the waiter ran the items in order and stopped after the failing one.
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i <= 7 ? caller : std::thread::id()) << i;
  gate.open();
  ASSERT_TRUE(hold.wait().ok());
}

}  // namespace

namespace {

// The helper every pool path and the converter's own decoding share: what a body throws becomes one text,
// and a body that returns leaves nothing, its effects done.
TEST(WorkItemException, ThrownBodiesBecomeOneText) {
  struct Case {
    const char* name;
    int throws;  // 0 returns, 1 a std::exception, 2 something else
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"returns", 0, std::nullopt},
      {"std::exception", 1, std::string("parallel work item failed: boom")},
      {"other", 2, std::string("parallel work item failed: unknown exception")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ran = 0;
    const auto got = common::work_item_exception([&] {
      ++ran;
      if (c.throws == 1) throw std::runtime_error("boom");
      if (c.throws == 2) throw 7;
    });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(got, c.text);
  }
}

}  // namespace
