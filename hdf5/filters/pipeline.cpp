#include "hdf5/filters/pipeline.h"

#include <cstring>

#include "hdf5/filters/deflate.h"
#include "hdf5/filters/shuffle.h"

namespace hdf5 {

namespace {

// Shuffle then deflate, both still the built-in filters, neither passed over: the pipeline of compressed
// netCDF-4 data.
bool is_shuffle_deflate(const FilterRegistry& filters, std::span<const FilterDescriptor> p, uint32_t filter_mask) {
  return p.size() == 2 && p[0].id == kFilterShuffle && p[1].id == kFilterDeflate && !filter_skipped(filter_mask, 0) &&
         !filter_skipped(filter_mask, 1) && filters.holds_built_in(kFilterDeflate) &&
         filters.holds_built_in(kFilterShuffle);
}

// The stored bytes inflated into this thread's reused buffer and unshuffled from there straight into the
// chunk's own bytes (a buffer the chunk cache recycles); a chunk too large for the thread's buffer
// inflates straight into its own bytes and is unshuffled there, so that a decoding worker holds one
// buffer of the chunk's size, not two.
FilterOutput decode_shuffle_deflate(std::span<const FilterDescriptor> p, std::span<const uint8_t> stored,
                                    size_t element_size, uint64_t chunk_bytes, ChunkBuffers& buffers) {
  const size_t shuffled_by = shuffle_element_size(p[0].client_data, element_size);
  if (!inflates_into_thread_buffer(chunk_bytes)) {
    common::ByteBuffer out = buffers.take(static_cast<size_t>(chunk_bytes));
    ASSIGN_OR_RETURN(const std::span<const uint8_t> inflated, deflate_into_thread_buffer(stored, chunk_bytes, out));
    buffers.stored_read();
    // A stream that ends short (or runs long) is kept at its length, as the filter alone gives it.
    if (inflated.size() != out.size()) out.resize(inflated.size());
    unshuffle_in_place(std::span<uint8_t>(out.data(), out.size()), shuffled_by);
    return out;
  }
  common::ByteBuffer large;
  ASSIGN_OR_RETURN(const std::span<const uint8_t> inflated, deflate_into_thread_buffer(stored, chunk_bytes, large));
  buffers.stored_read();
  common::ByteBuffer out = buffers.take(inflated.size());
  unshuffle_into(inflated, shuffled_by, out.data());
  return out;
}

}  // namespace

bool pipeline_applies(std::span<const FilterDescriptor> pipeline, uint32_t filter_mask) {
  for (size_t i = 0; i < pipeline.size(); ++i) {
    if (!filter_skipped(filter_mask, i)) return true;
  }
  return false;
}

FilterOutput decode_chunk(const FilterRegistry& filters, std::span<const FilterDescriptor> pipeline,
                          uint32_t filter_mask, std::span<const uint8_t> stored, size_t element_size,
                          uint64_t chunk_bytes, ChunkBuffers& buffers) {
  if (is_shuffle_deflate(filters, pipeline, filter_mask)) {
    return decode_shuffle_deflate(pipeline, stored, element_size, chunk_bytes, buffers);
  }
  // The last entry that applies reads the stored bytes in place; the others run on its output.
  size_t i = pipeline.size();
  while (i > 0 && filter_skipped(filter_mask, i - 1)) --i;
  if (i == 0) {
    // Sized unwritten, then one bulk copy: the element-wise construction of a range would go byte by byte.
    common::ByteBuffer copy(stored.size());
    if (!stored.empty()) std::memcpy(copy.data(), stored.data(), stored.size());
    return copy;
  }
  --i;
  ASSIGN_OR_RETURN(common::ByteBuffer bytes, filters.apply(pipeline[i], stored, element_size, chunk_bytes));
  return filters.undo_pipeline(pipeline.first(i), filter_mask, std::move(bytes), element_size, chunk_bytes);
}

}  // namespace hdf5
