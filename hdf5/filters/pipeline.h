// A stored chunk's bytes taken back through its filter pipeline: decode_chunk, the one decoder of every
// chunk of every dataset. It reads nothing (the caller hands it the stored bytes) and holds the two rules of
// a pipeline: the filter mask, which passes over the entries a chunk was stored without, and the fused
// shuffle + deflate path of compressed netCDF-4 data, which inflates into a reused buffer and unshuffles
// from there straight into the chunk's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "hdf5/filters/filter_support.h"
#include "hdf5/filters/registry.h"
#include "hdf5/messages/filter_pipeline.h"

namespace hdf5 {

// Where decode_chunk takes buffers for the bytes it returns and for large scratch, and where it hands the
// scratch back: the file's decoded-chunk cache, which recycles the buffers of chunks let go of.
class ChunkBuffers {
 public:
  virtual ~ChunkBuffers() = default;
  // A buffer of exactly n bytes that the decoder overwrites whole (its old bytes are not zeros).
  virtual common::ByteBuffer take(size_t n) = 0;
  // Scratch of a chunk's size the decoder is done with.
  virtual void give(common::ByteBuffer&& buffer) = 0;
  // The stored bytes handed to the decoder are read no more: a caller that owns them apart may let them go
  // before the decoder takes its output buffer, so that a worker holds two chunk-sized buffers at once, not
  // those and the stored bytes too.
  virtual void stored_read() {}
};

// Whether decoding a chunk stored under `filter_mask` runs any entry of `pipeline` (filter_skipped).
bool pipeline_applies(std::span<const FilterDescriptor> pipeline, uint32_t filter_mask);

// The decoded bytes of one chunk from its stored bytes: the pipeline's entries undone from the last to the
// first, each the mask does not pass over; the stored bytes copied as they are when none applies (an empty
// pipeline included). `chunk_bytes` is the chunk's full decoded size, `element_size` the datatype's. The
// stored bytes are only read, and not kept once it returns: the caller may reuse their buffer. The first
// failing filter ends the decoding with its error.
FilterOutput decode_chunk(const FilterRegistry& filters, std::span<const FilterDescriptor> pipeline,
                          uint32_t filter_mask, std::span<const uint8_t> stored, size_t element_size,
                          uint64_t chunk_bytes, ChunkBuffers& buffers);

}  // namespace hdf5
