#include "hdf5/worker_pool.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>

namespace hdf5 {

namespace {

// The pool whose worker the current thread is, if any.
thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

size_t available_processors() {
  // The mask may be larger than the default cpu_set_t on machines with many processors; grow until it fits.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<size_t>(count) : 1;
    if (errno != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// One running loop. Items are claimed one at a time from `next`; `finished` counts the items that ended
// (run or passed over after a stop), and the caller waits until it reaches `count`.
struct WorkerPool::Loop {
  const Body* body = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Claimed by exchange: exactly one failing item wins the slot, and a loser can never miss it the way a
  // try_lock that fails spuriously would.
  std::atomic<bool> error_claimed{false};
  std::optional<Hdf5Error> error;  // written only by the claimant, read by the caller after the loop

  std::mutex done_mutex;
  std::condition_variable done_cv;
  size_t finished = 0;  // guarded by done_mutex
};

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(available_processors());
  return pool;
}

WorkerPool::WorkerPool(size_t workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::run_items(Loop& loop) {
  for (;;) {
    const size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop.count) break;
    if (!loop.stop.load(std::memory_order_acquire)) {
      std::optional<Hdf5Error> failure;
      try {
        Status s = (*loop.body)(i);
        if (!s.ok()) failure = std::move(s).error();
      } catch (const std::exception& e) {
        failure = Hdf5Error::Other(std::string("parallel work item failed: ") + e.what());
      } catch (...) {
        failure = Hdf5Error::Other("parallel work item failed: unknown exception");
      }
      if (failure) {
        if (!loop.error_claimed.exchange(true, std::memory_order_acq_rel)) loop.error = std::move(*failure);
        loop.stop.store(true, std::memory_order_release);
      }
    }
    // Reported item by item: the caller's body may go out of scope as soon as the last item is counted.
    std::lock_guard lock(loop.done_mutex);
    if (++loop.finished == loop.count) loop.done_cv.notify_all();
  }
}

void WorkerPool::work() {
  current_pool = this;
  for (;;) {
    std::shared_ptr<Loop> loop;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !loops_.empty(); });
      if (loops_.empty()) return;  // stopping, nothing left to hand out
      loop = loops_.front();
      // Every item is claimed once `next` passes the count; the loop then needs no more workers.
      if (loop->next.load(std::memory_order_relaxed) >= loop->count) {
        loops_.pop_front();
        continue;
      }
    }
    run_items(*loop);
    std::lock_guard lock(mutex_);
    if (!loops_.empty() && loops_.front() == loop) loops_.pop_front();
  }
}

WorkerPool::Status WorkerPool::parallel_for(size_t count, const Body& body) {
  if (count == 0) return {};
  auto loop = std::make_shared<Loop>();
  loop->body = &body;
  loop->count = count;
  if (current_pool == this) {
    run_items(*loop);
  } else {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(loop);
    }
    // A loop of a few items (one chunk, one small variable) wakes only as many workers as it can keep
    // busy: waking them all costs every idle worker a trip through the scheduler for nothing, which on
    // a loaded machine is most of the time of a small read.
    if (count >= threads_.size()) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i < count; ++i) wake_.notify_one();
    }
    std::unique_lock lock(loop->done_mutex);
    loop->done_cv.wait(lock, [&] { return loop->finished == loop->count; });
  }
  if (loop->error) return common::err(std::move(*loop->error));
  return {};
}

}  // namespace hdf5
