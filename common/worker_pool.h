// The data-parallel worker pool: one per program, created on first use with one worker per processor this
// process may run on. Its operations: a parallel loop over the items of a list whose body returns a
// Result<void, E>, the calling thread waiting for the loop to end or taking items itself (a helped loop);
// and a task handed over without waiting (submit), which the caller collects later, so that it can go on
// reading while earlier work decodes. The HDF5 reader (chunk decoding) runs helped loops on it, the GRIB
// converter (field decoding) tasks.
//
// A library whose error type E is to cross the pool names, by specialising WorkerPoolError<E>, how an
// exception thrown by a body becomes one of its errors; the text it is given comes from
// work_item_exception, which also serves work run beside the pool (the converter's own decoding).
#pragma once

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/temporary_files.h"

namespace common {

// Processors in this process's affinity mask (at least 1).
inline size_t available_processors() {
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

// How an exception escaping a loop body becomes an error of type E: specialise with
//   static E from_exception(std::string text);
// where text reads "parallel work item failed: {what}".
template <typename E>
struct WorkerPoolError;

// The error of work that fails only by throwing: the text "parallel work item failed: {what}".
struct WorkItemFault {
  std::string text;
};

template <>
struct WorkerPoolError<WorkItemFault> {
  static WorkItemFault from_exception(std::string text) { return WorkItemFault{std::move(text)}; }
};

// Runs `body` and turns an exception escaping it into the text "parallel work item failed: {what}" (or
// "... unknown exception"); nothing when it returned. The one place where work run for the pool, on it or
// beside it, stops an exception.
template <typename F>
std::optional<std::string> work_item_exception(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::string("parallel work item failed: ") + e.what();
  } catch (...) {
    return std::string("parallel work item failed: unknown exception");
  }
  return std::nullopt;
}

class WorkerPool {
 public:
  template <typename E>
  class Task;

  // The program's pool, sized by available_processors() when first used.
  static WorkerPool& shared() {
    static WorkerPool pool(available_processors());
    return pool;
  }

  // A pool of its own size; tests build these to run the same loop over 1, 2 or all processors.
  explicit WorkerPool(size_t workers) {
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    // The workers never take a terminating signal: its handler runs on the program's own thread, the one
    // that keeps the list of temporary files.
    const TerminationSignalsBlocked blocked;
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return threads_.size(); }

  // Whether the calling thread is one of this pool's workers.
  bool on_worker() const { return current_pool() == this; }

  // Calls body(i) once for every i below count, on the workers, one item at a time, and returns when every
  // started item has ended. The first error is the loop's result: once one is recorded no further item is
  // started. An exception thrown by the body becomes an error instead of leaving the worker. Called from
  // one of this pool's own workers, the loop runs on that worker alone, so a nested loop cannot wait for
  // workers that are all waiting themselves.
  template <typename F>
  std::invoke_result_t<F&, size_t> parallel_for(size_t count, F&& body) {
    return run_loop(count, body, false);
  }

  // parallel_for in which the calling thread takes items as well, from the moment the loop is queued:
  // a loop queued behind long tasks then still moves, at the caller's pace at least, and a caller whose
  // items are quick (chunks already decoded) does not sleep through its own loop. Called from a worker
  // it runs there, as parallel_for does.
  template <typename F>
  std::invoke_result_t<F&, size_t> parallel_for_helped(size_t count, F&& body) {
    return run_loop(count, body, true);
  }

  // Items of loops run by callers that helped, since the pool was made: what tests count.
  uint64_t items_run_by_callers() const { return caller_items_.load(std::memory_order_relaxed); }

  // parallel_for over the items of a list.
  template <typename T, typename F>
  auto for_each(std::span<T> items, F&& body) {
    return parallel_for(items.size(), [&](size_t i) { return body(items[i]); });
  }

  // Hands body() to the workers and returns at once; the returned task's wait() gives its result. Tasks
  // start in the order they were submitted, ahead of loops submitted after them. An exception thrown by the
  // body becomes an error, as in parallel_for. Submitted from one of this pool's own workers, the body runs
  // there and then, before submit returns.
  template <typename F>
  auto submit(F&& body) -> Task<typename std::invoke_result_t<std::decay_t<F>&>::error_type>;

  // A loop handed over without waiting: body(i) for every i below count, on the workers, while the caller
  // goes on; the returned task's wait() (or its destruction) takes the items no worker has started and
  // then waits for the rest. The first error is the task's result and stops further items, as in
  // parallel_for. From one of this pool's own workers the loop runs there and then.
  template <typename F>
  auto submit_for(size_t count, F&& body)
      -> Task<typename std::invoke_result_t<std::decay_t<F>&, size_t>::error_type>;

 private:
  template <typename F>
  std::invoke_result_t<F&, size_t> run_loop(size_t count, F& body, bool help) {
    using R = std::invoke_result_t<F&, size_t>;
    using E = typename R::error_type;
    static_assert(std::is_same_v<R, Result<void, E>>, "a loop body returns Result<void, E>");
    struct Slot {
      // Claimed by exchange: exactly one failing item wins the slot, and a loser can never miss it the way
      // a try_lock that fails spuriously would.
      std::atomic<bool> claimed{false};
      std::optional<E> error;  // written only by the claimant, read by the caller after the loop
    } slot;
    auto item = [&](size_t i) -> bool {
      std::optional<E> failure;
      if (auto thrown = work_item_exception([&] {
            R s = body(i);
            if (!s.ok()) failure.emplace(std::move(s).error());
          })) {
        failure.emplace(WorkerPoolError<E>::from_exception(std::move(*thrown)));
      }
      if (!failure) return true;
      if (!slot.claimed.exchange(true, std::memory_order_acq_rel)) slot.error = std::move(*failure);
      return false;
    };
    run(count, &item, [](void* ctx, size_t i) { return (*static_cast<decltype(item)*>(ctx))(i); }, help);
    if (slot.error) return err(std::move(*slot.error));
    return {};
  }

  using ItemFn = bool (*)(void*, size_t);  // false: the item failed, start no further item

  // One running loop. Items are claimed one at a time from `next`; `finished` counts the items that ended
  // (run or passed over after a stop), and the caller waits until it reaches `count`.
  struct Loop {
    void* ctx = nullptr;
    ItemFn fn = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    size_t finished = 0;  // guarded by done_mutex
  };

  // The pool whose worker the current thread is, if any.
  static const WorkerPool*& current_pool() {
    static thread_local const WorkerPool* pool = nullptr;
    return pool;
  }

  // Returns how many items this thread ran.
  static size_t run_items(Loop& loop) {
    size_t ran = 0;
    for (;;) {
      const size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= loop.count) break;
      if (!loop.stop.load(std::memory_order_acquire) && !loop.fn(loop.ctx, i)) {
        loop.stop.store(true, std::memory_order_release);
      }
      // Reported item by item: the caller's body may go out of scope as soon as the last item is counted.
      ++ran;
      std::lock_guard lock(loop.done_mutex);
      if (++loop.finished == loop.count) loop.done_cv.notify_all();
    }
    return ran;
  }

  void run(size_t count, void* ctx, ItemFn fn, bool help) {
    if (count == 0) return;
    auto loop = std::make_shared<Loop>();
    loop->ctx = ctx;
    loop->fn = fn;
    loop->count = count;
    if (on_worker()) {
      run_items(*loop);
      return;
    }
    // A helping caller is one of the hands, so one item fewer wants a worker.
    post(loop, help ? count - 1 : count);
    if (help) {
      caller_items_.fetch_add(run_items(*loop), std::memory_order_relaxed);
      // Every item is claimed: the queue need not keep the loop for a worker to find and pass over.
      std::lock_guard lock(mutex_);
      for (auto it = loops_.begin(); it != loops_.end(); ++it) {
        if (*it == loop) {
          loops_.erase(it);
          break;
        }
      }
    }
    std::unique_lock lock(loop->done_mutex);
    loop->done_cv.wait(lock, [&] { return loop->finished == loop->count; });
  }

  // Queues a loop and wakes the workers it wants. A loop of a few items (one chunk, one small variable)
  // wakes only as many workers as it can keep busy: waking them all costs every idle worker a trip through
  // the scheduler for nothing, which on a loaded machine is most of the time of a small read.
  void post(std::shared_ptr<Loop> loop, size_t wanted) {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(std::move(loop));
    }
    if (wanted >= threads_.size()) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
    }
  }

  void work() {
    current_pool() = this;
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;  // loops with items not yet handed out, oldest first
  bool stopping_ = false;
  std::atomic<uint64_t> caller_items_{0};
  std::vector<std::thread> threads_;
};

// A body handed to the pool by submit. It is collected once, by wait(); a task not yet collected waits for
// its body when destroyed or assigned over, since the body may use what its submitter owns. A body that no
// worker has started yet when wait() is called runs on the waiting thread instead, so a caller that waits
// is never idle while its own work sits in the queue.
template <typename E>
class WorkerPool::Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept : state_(std::move(other.state_)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { finish(); }

  // True from submit until wait().
  bool valid() const { return state_ != nullptr; }

  // Whether the body of a valid task has ended, so that wait() would not block.
  bool ready() const {
    if (!state_->loop) return true;
    std::lock_guard lock(state_->loop->done_mutex);
    return state_->loop->finished == state_->loop->count;
  }

  // The body's result, once it has ended. Only for a valid task; afterwards it is no longer valid.
  Result<void, E> wait() {
    finish();
    std::unique_ptr<State> state = std::move(state_);
    if (state->error) return err(std::move(*state->error));
    return {};
  }

 private:
  friend class WorkerPool;

  struct State {
    virtual ~State() = default;
    virtual Result<void, E> call(size_t i) = 0;
    std::shared_ptr<Loop> loop;
    std::atomic<bool> claimed{false};  // by the first failing item, the only writer of `error`
    std::optional<E> error;  // read after the loop counted every item
  };

  template <typename F>
  struct LoopBody final : State {
    explicit LoopBody(F f) : fn(std::move(f)) {}
    Result<void, E> call(size_t i) override { return fn(i); }
    F fn;
  };

  // Runs item i and keeps the first failure; the pool's item function for the task's loop.
  static bool run_body(void* ctx, size_t i) {
    State& state = *static_cast<State*>(ctx);
    std::optional<E> failure;
    if (auto thrown = work_item_exception([&] {
          Result<void, E> s = state.call(i);
          if (!s.ok()) failure.emplace(std::move(s).error());
        })) {
      failure.emplace(WorkerPoolError<E>::from_exception(std::move(*thrown)));
    }
    if (!failure) return true;
    if (!state.claimed.exchange(true, std::memory_order_acq_rel)) state.error = std::move(*failure);
    return false;
  }

  // Until the body has ended: run it here if no worker has claimed it, else wait for the worker.
  void finish() {
    if (!state_ || !state_->loop) return;
    Loop& loop = *state_->loop;
    run_items(loop);
    std::unique_lock lock(loop.done_mutex);
    loop.done_cv.wait(lock, [&] { return loop.finished == loop.count; });
    lock.unlock();
    state_->loop.reset();
  }

  std::unique_ptr<State> state_;
};

template <typename F>
auto WorkerPool::submit(F&& body) -> Task<typename std::invoke_result_t<std::decay_t<F>&>::error_type> {
  // A task is a loop of one item.
  return submit_for(1, [fn = std::decay_t<F>(std::forward<F>(body))](size_t) mutable { return fn(); });
}

template <typename F>
auto WorkerPool::submit_for(size_t count, F&& body)
    -> Task<typename std::invoke_result_t<std::decay_t<F>&, size_t>::error_type> {
  using R = std::invoke_result_t<std::decay_t<F>&, size_t>;
  using E = typename R::error_type;
  static_assert(std::is_same_v<R, Result<void, E>>, "a loop body returns Result<void, E>");
  using T = Task<E>;
  Task<E> task;
  auto state = std::make_unique<typename T::template LoopBody<std::decay_t<F>>>(std::forward<F>(body));
  if (on_worker() || count == 0) {
    for (size_t i = 0; i < count; ++i) {
      if (!T::run_body(state.get(), i)) break;
    }
    task.state_ = std::move(state);
    return task;
  }
  auto loop = std::make_shared<Loop>();
  loop->ctx = state.get();
  loop->fn = &T::run_body;
  loop->count = count;
  state->loop = loop;
  task.state_ = std::move(state);
  post(std::move(loop), count);
  return task;
}

}  // namespace common
