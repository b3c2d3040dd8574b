// The decoded-chunk cache of one open file, shared by every dataset of the file. The file open creates it
// empty with its two limits; the dataset reader owns lookup, insertion and the in-flight table.
#pragma once

#include <cstdint>

namespace hdf5 {

class ChunkCache {
 public:
  // `slots` entries at most (the caller passes 521 for 0) and `bytes_max` bytes of decoded chunks;
  // a byte budget of 0 disables caching.
  ChunkCache(uint64_t slots, uint64_t bytes_max) : slots_(slots), bytes_max_(bytes_max) {}

  uint64_t slots() const { return slots_; }
  uint64_t bytes_max() const { return bytes_max_; }

 private:
  uint64_t slots_;
  uint64_t bytes_max_;
};

}  // namespace hdf5
