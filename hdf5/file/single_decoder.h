// SingleDecoder: the table of chunks being decoded right now, so that threads asking for one chunk at once
// wait for a single decoder instead of decoding it twice. The table is not locked itself: its owner's mutex
// (ChunkCache's) guards it, and is taken before a flight's own mutex, never after; a waiter sleeps with
// only the flight's mutex, never its owner's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hdf5/file/chunk_key.h"

namespace hdf5::detail {

class SingleDecoder {
 public:
  // One chunk's decoding, shared by its decoder and its waiters.
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  // Either this caller is now the decoder of the chunk (`mine`: the table names its flight until `leave`),
  // or another thread is (`flight` is that decoder's, to wait for).
  struct Turn {
    std::shared_ptr<Flight> flight;
    bool mine = false;
  };

  // Under the owner's mutex.
  Turn enter(const ChunkKey& key) {
    if (auto busy = in_flight_.find(key); busy != in_flight_.end()) return Turn{busy->second, false};
    auto flight = std::make_shared<Flight>();
    in_flight_.emplace(key, flight);
    return Turn{std::move(flight), true};
  }

  // Without the owner's mutex: sleeps until the decoder of `flight` has left, however it ended. There is
  // no time-out; the waiter then looks again, and may become the next decoder.
  static void wait(const std::shared_ptr<Flight>& flight) {
    std::unique_lock<std::mutex> lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done; });
  }

  // Under the owner's mutex: the decoder of `key` is done, success or error; every waiter wakes.
  void leave(const ChunkKey& key, const std::shared_ptr<Flight>& flight) noexcept;

  size_t size() const { return in_flight_.size(); }

 private:
  std::unordered_map<ChunkKey, std::shared_ptr<Flight>, ChunkKeyHash> in_flight_;
};

}  // namespace hdf5::detail
