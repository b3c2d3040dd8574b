// The filters a file's chunks are decoded with, keyed by HDF5 filter id. A file open fills one with the
// built-in filters unless the caller brings its own. A chunk is decoded through it by decode_chunk
// (pipeline.h). No filter id is written outside filters/ but in dataset/detail/chunk_stream.cpp, which
// tests the pipeline it streams for the built-in shuffle and deflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// The HDF5 filter ids of the built-in filters.
inline constexpr uint16_t kFilterDeflate = 1;
inline constexpr uint16_t kFilterShuffle = 2;
inline constexpr uint16_t kFilterFletcher32 = 3;
inline constexpr uint16_t kFilterNbit = 5;
inline constexpr uint16_t kFilterScaleOffset = 6;
inline constexpr uint16_t kFilterLz4 = 32004;

// The filter-mask rule: bit i mod 32 set means entry i of the pipeline was not applied when the chunk was
// stored, so it is not undone either.
inline bool filter_skipped(uint32_t filter_mask, size_t entry) { return ((filter_mask >> (entry % 32)) & 1u) != 0; }

// A filter: (client data of its pipeline entry, input bytes, the datatype's element size, the chunk's full
// decoded size) → fresh bytes or an error. Shareable and stateless; called from any thread. The
// entry's name and flags are not passed: no filter consults them, and every filter a chunk's mask does not
// skip is applied, optional or not.
using FilterFn = std::function<FilterOutput(std::span<const uint32_t> client_data, std::span<const uint8_t> input,
                                            size_t element_size, uint64_t chunk_bytes)>;

class FilterRegistry {
 public:
  // Deflate (1), shuffle (2), Fletcher-32 (3), N-bit (5), scale-offset (6) and LZ4 (32004); nothing for
  // szip (4) or any other id.
  static FilterRegistry built_in();

  // Registers `fn` under `id`, replacing an earlier filter of that id.
  void add(uint16_t id, FilterFn fn) {
    filters_[id] = std::move(fn);
    built_in_.erase(id);
  }
  // Whether `id` still holds the built-in filter, which decode_chunk (pipeline.h) may then run in a fused
  // form of its own.
  bool holds_built_in(uint16_t id) const { return built_in_.count(id) != 0; }
  bool contains(uint16_t id) const { return filters_.count(id) != 0; }
  size_t size() const { return filters_.size(); }

  // Runs the filter registered under `id`; an unregistered id is UnsupportedFilter "filter id {}".
  FilterOutput apply(uint16_t id, std::span<const uint32_t> client_data, std::span<const uint8_t> input,
                     size_t element_size, uint64_t chunk_bytes) const;

  // The same for one pipeline entry (any record with `id` and `client_data`).
  template <typename Descriptor>
  FilterOutput apply(const Descriptor& descriptor, std::span<const uint8_t> input, size_t element_size,
                     uint64_t chunk_bytes) const {
    return apply(descriptor.id, std::span<const uint32_t>(descriptor.client_data), input, element_size,
                 chunk_bytes);
  }

  // Undoes a pipeline (its entries in the order they were applied when writing) on one stored chunk: from
  // the last entry to the first, passing over the entries `filter_mask` skips (filter_skipped). The stored
  // bytes come back as they are when no entry applies. The first failing filter ends the decoding.
  template <typename Pipeline>
  FilterOutput undo_pipeline(const Pipeline& pipeline, uint32_t filter_mask, common::ByteBuffer stored,
                             size_t element_size, uint64_t chunk_bytes) const {
    common::ByteBuffer bytes = std::move(stored);
    for (size_t i = std::size(pipeline); i-- > 0;) {
      if (filter_skipped(filter_mask, i)) continue;
      ASSIGN_OR_RETURN(bytes, apply(std::data(pipeline)[i], bytes, element_size, chunk_bytes));
    }
    return bytes;
  }

 private:
  std::unordered_map<uint16_t, FilterFn> filters_;
  std::unordered_set<uint16_t> built_in_;
};

}  // namespace hdf5
