// The temporary files of a run, removed when SIGTERM, SIGINT or SIGHUP ends it (a batch time-out, a ^C, a
// closed terminal), after which the program ends with that signal's own status, as if it had no handler.
//
// The handler runs at any instruction of the program, so it may only read what is always whole: the paths
// live in a fixed table of slots, each guarded by an atomic state, and the handler calls nothing but
// unlink, sigaction, raise and pthread_sigmask. A program registers a temporary path before it creates the
// file and lets the registration go only after the file is renamed or removed (publish.h does so for every
// file a program publishes): a signal in between removes a name that is not there yet or no longer there,
// never leaves one behind. The worker pool's threads keep
// these signals blocked, so the handler runs on the thread that creates, renames and registers; it never
// meets a registration half done on another thread.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace common {

namespace detail {

// A frame publishes three files at once (and keeps two earlier ones aside while they are renamed), an
// install one, a conversion one: a few slots are plenty.
inline constexpr size_t kTemporarySlots = 16;
// PATH_MAX: a longer name is refused by open() itself, so every temporary that exists fits.
inline constexpr size_t kTemporaryPathBytes = 4096;

enum TemporaryState : int { kSlotFree, kSlotFilling, kSlotLive, kSlotRemoving };

struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  char path[kTemporaryPathBytes];
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

inline TemporarySlot temporary_slots[kTemporarySlots];
inline std::atomic<int> terminating{0};

inline constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

inline sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kTerminationSignals) sigaddset(&set, s);
  return set;
}

inline void remove_temporaries_and_end(int sig) {
  // A second signal taken by another thread while the first is handled: the first ends the process.
  int idle = 0;
  if (!terminating.compare_exchange_strong(idle, 1)) return;
  for (TemporarySlot& slot : temporary_slots) {
    int live = kSlotLive;
    if (slot.state.compare_exchange_strong(live, kSlotRemoving)) (void)::unlink(slot.path);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its handler runs: raised now it waits, and unblocking delivers it with the
  // default action, which ends the process with the status a parent expects of this signal.
  (void)::raise(sig);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  ::_exit(128 + sig);
}

}  // namespace detail

// Installs the handler for SIGTERM, SIGINT and SIGHUP. A signal the program was started with ignored stays
// ignored: a run under nohup, or started in the background by a shell, keeps running as its caller asked.
inline void remove_temporaries_on_termination() {
  struct sigaction action {};
  action.sa_handler = detail::remove_temporaries_and_end;
  // The three are blocked during the handler, so one handler runs at a time on a thread.
  action.sa_mask = detail::termination_signal_set();
  action.sa_flags = SA_RESTART;
  for (const int s : detail::kTerminationSignals) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)::sigaction(s, &action, nullptr);
  }
}

// Keeps the terminating signals blocked on the calling thread while it lives; threads started meanwhile
// inherit the mask and keep it (the worker pool's threads), so the handler runs on a thread of the program's own.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    const sigset_t set = detail::termination_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~TerminationSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// One temporary path registered for removal by the handler, from before the file is created until it is
// renamed or removed (release(), or the destructor). A path that does not fit, or a full table, stays
// unregistered: the run goes on, only without the clean-up.
class TemporaryPath {
 public:
  TemporaryPath() = default;
  explicit TemporaryPath(std::string_view path) {
    if (path.empty() || path.size() >= detail::kTemporaryPathBytes) return;
    for (size_t i = 0; i < detail::kTemporarySlots; ++i) {
      detail::TemporarySlot& slot = detail::temporary_slots[i];
      int free = detail::kSlotFree;
      if (!slot.state.compare_exchange_strong(free, detail::kSlotFilling)) continue;
      std::memcpy(slot.path, path.data(), path.size());
      slot.path[path.size()] = '\0';
      slot.state.store(detail::kSlotLive);
      slot_ = static_cast<int>(i);
      return;
    }
  }
  TemporaryPath(TemporaryPath&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  TemporaryPath& operator=(TemporaryPath&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  ~TemporaryPath() { release(); }

  bool registered() const { return slot_ >= 0; }

  // The file is renamed or removed: the handler no longer touches its name. A slot the handler is removing
  // stays its own; the process is ending.
  void release() {
    if (slot_ < 0) return;
    int live = detail::kSlotLive;
    detail::temporary_slots[slot_].state.compare_exchange_strong(live, detail::kSlotFree);
    slot_ = -1;
  }

 private:
  int slot_ = -1;
};

}  // namespace common
