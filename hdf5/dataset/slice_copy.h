// The per-chunk copies shared by the sequential and the parallel slice readers: whole rows when every step
// is 1, element by element otherwise. Both move stored bytes unchanged into a caller-owned output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hdf5/dataset/dataset.h"

namespace hdf5 {

struct SliceCopyContext {
  const Dataset* dataset = nullptr;
  uint64_t index_address = 0;
  std::vector<uint64_t> chunk;  // chunk dimensions, 64-bit
  uint64_t element_size = 0;
  uint64_t full_chunk_bytes = 0;
  uint8_t* out = nullptr;
  uint64_t out_len = 0;
  std::vector<uint64_t> dims;
  std::vector<ResolvedAxis> axes;
  std::vector<uint64_t> chunk_strides;   // K
  std::vector<uint64_t> result_strides;  // R
  bool unit_stride = true;
  // When set, rows are widened on the way: `count` stored elements at `src` become f64 values at `dst`,
  // and result offsets count 8 bytes per element (out_len too).
  void (*widen)(const uint8_t* src, size_t count, uint8_t* dst) = nullptr;
};

// Copies the rows of one chunk that fall in the selection (every step 1).
Result<void> copy_chunk_rows(const ChunkLocation& location, const SliceCopyContext& ctx);
// Copies the selected elements of one chunk, or its rows when the selection has unit stride.
Result<void> copy_chunk_strided(const ChunkLocation& location, const SliceCopyContext& ctx);

// The same copies from bytes the caller already holds (a contiguous block read as one chunk).
Result<void> copy_rows_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                            const SliceCopyContext& ctx);
Result<void> copy_strided_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyContext& ctx);

}  // namespace hdf5
