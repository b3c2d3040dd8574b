#include "hdf5/file/single_decoder.h"

namespace hdf5::detail {

void SingleDecoder::leave(const ChunkKey& key, const std::shared_ptr<Flight>& flight) noexcept {
  in_flight_.erase(key);
  // Set and notified under the flight's mutex, so a waiter between its check and its sleep misses nothing.
  std::lock_guard<std::mutex> lock(flight->mu);
  flight->done = true;
  flight->cv.notify_all();
}

}  // namespace hdf5::detail
