// The data-parallel worker pool: one per program, created on first use with one worker per processor this
// process may run on. Its one operation is a parallel loop over the items of a list whose body returns
// success or an Hdf5Error; the calling thread waits for the loop to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/result.h"
#include "hdf5/error.h"

namespace hdf5 {

// Processors in this process's affinity mask (at least 1).
size_t available_processors();

class WorkerPool {
 public:
  using Status = common::Result<void, Hdf5Error>;
  using Body = std::function<Status(size_t)>;

  // The program's pool, sized by available_processors() when first used.
  static WorkerPool& shared();

  // A pool of its own size; tests build these to run the same loop over 1, 2 or all processors.
  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return threads_.size(); }

  // Calls body(i) once for every i below count, on the workers, one item at a time, and returns when every
  // started item has ended. The first error is the loop's result: once one is recorded no further item is
  // started. An exception thrown by the body becomes an error instead of leaving the worker. Called from
  // one of this pool's own workers, the loop runs on that worker alone, so a nested loop cannot wait for
  // workers that are all waiting themselves.
  Status parallel_for(size_t count, const Body& body);

  // parallel_for over the items of a list.
  template <typename T, typename F>
  Status for_each(std::span<T> items, F&& body) {
    return parallel_for(items.size(), [&](size_t i) -> Status { return body(items[i]); });
  }

 private:
  struct Loop;
  void work();
  static void run_items(Loop& loop);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;  // loops with items not yet handed out, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hdf5
