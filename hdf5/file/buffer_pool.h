// BufferPool: buffers of decoded chunks whose last reader let go of them, lent to the next decoders of
// chunks the same size. Its own lock: the bytes it shares give their buffer back from wherever the last
// reference goes, on any thread, the cache's lock held or not, and possibly after the cache is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/byte_buffer.h"
#include "hdf5/file/chunk_key.h"

namespace hdf5::detail {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // A few spares at a time, up to a byte bound; buffers smaller than a page are not worth keeping.
  static constexpr size_t kMaxCount = 64;
  static constexpr uint64_t kMaxBytes = uint64_t{32} << 20;
  static constexpr size_t kMinSize = 4096;

  // Made with std::make_shared: the bytes it shares hold it weakly.
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of exactly n bytes for a decoder to overwrite whole: the newest spare of that size (its old
  // bytes, not zeros), or else a new one, unwritten. A request no spare fits lets go of the oldest spare,
  // of a size not asked for lately, so that spares and new buffers together stay near what a pass holds.
  common::ByteBuffer take(size_t n);
  // Keeps a buffer done with for the next take, within the bounds; else it is freed.
  void give(common::ByteBuffer&& buffer);
  // `buffer` as shared bytes whose last reference gives it back here while the pool lives, and frees it
  // once the pool is gone.
  SharedBytes share(common::ByteBuffer&& buffer);
  // Lets go of every spare.
  void clear();

  // Counts of take calls that made a new buffer and that reused one; the spares kept now.
  uint64_t made() const;
  uint64_t reused() const;
  size_t spare_count() const;

 private:
  mutable std::mutex mu_;
  std::vector<common::ByteBuffer> spares_;  // oldest first
  uint64_t bytes_ = 0;
  uint64_t made_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace hdf5::detail
