// What every filter of the pipeline shares: its result type and the two small constructors its error and
// output paths use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"
#include "common/result.h"
#include "hdf5/base/error.h"

namespace hdf5 {

// A filter returns fresh bytes, each of them written by it; its input is never touched, so the caller still
// holds it on failure.
using FilterOutput = common::Result<common::ByteBuffer, Hdf5Error>;

// FilterPipelineError with a fixed text ("filter pipeline error: {}").
inline Hdf5Error filter_error(const char* text) { return Hdf5Error::FilterPipelineError(text); }

inline common::ByteBuffer zeroed_bytes(size_t length) { return common::ByteBuffer(length, 0); }

// The most any filter may produce for one chunk: four times the chunk's full decoded size, plus room for
// what other filters put around the chunk's bytes (a scale-offset header, a Fletcher-32 sum), never more
// than 4 GiB. Sizes read from the stored bytes or the client data are held to it, so a hostile chunk cannot
// claim memory the chunk can never need.
inline uint64_t decoded_size_limit(uint64_t chunk_bytes) {
  constexpr uint64_t kCeiling = uint64_t{4} << 30;
  constexpr uint64_t kHeaderRoom = 64 * 1024;
  if (chunk_bytes >= (kCeiling - kHeaderRoom) / 4) return kCeiling;
  return chunk_bytes * 4 + kHeaderRoom;
}

}  // namespace hdf5
