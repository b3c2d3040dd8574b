/*
 * Fills a registry with the built-in filters and dispatches a call to whichever filter an id
 * names. Each lambda adapts a filter's own parameter list to the common FilterFn shape, dropping
 * the arguments that filter has no use for. Lookup happens per call, so a filter replaced through
 * add takes effect on the next apply.
 */
#include "hdf5/filters/registry.h"

#include <fmt/format.h>

#include "hdf5/filters/deflate.h"
#include "hdf5/filters/fletcher32.h"
#include "hdf5/filters/lz4.h"
#include "hdf5/filters/nbit.h"
#include "hdf5/filters/scaleoffset.h"
#include "hdf5/filters/shuffle.h"

namespace hdf5 {

FilterRegistry FilterRegistry::built_in() {
  FilterRegistry r;
  r.add(kFilterDeflate, [](std::span<const uint32_t>, std::span<const uint8_t> in, size_t, uint64_t chunk_bytes) {
    return deflate_filter(in, chunk_bytes);
  });
  r.add(kFilterShuffle, [](std::span<const uint32_t> cd, std::span<const uint8_t> in, size_t element_size, uint64_t) {
    return FilterOutput(shuffle_filter(in, shuffle_element_size(cd, element_size)));
  });
  r.add(kFilterFletcher32, [](std::span<const uint32_t>, std::span<const uint8_t> in, size_t, uint64_t) {
    return fletcher32_filter(in);
  });
  r.add(kFilterNbit, [](std::span<const uint32_t> cd, std::span<const uint8_t> in, size_t, uint64_t chunk_bytes) {
    return nbit_filter(in, cd, chunk_bytes);
  });
  r.add(kFilterScaleOffset,
        [](std::span<const uint32_t> cd, std::span<const uint8_t> in, size_t, uint64_t chunk_bytes) {
          return scaleoffset_filter(in, cd, chunk_bytes);
        });
  r.add(kFilterLz4, [](std::span<const uint32_t>, std::span<const uint8_t> in, size_t, uint64_t chunk_bytes) {
    return lz4_filter(in, chunk_bytes);
  });
  // Set after the adds, because add erases its id from built_in_. Set before them, the set would
  // end up empty and decode_chunk would lose its fused path.
  r.built_in_ = {kFilterDeflate, kFilterShuffle, kFilterFletcher32, kFilterNbit, kFilterScaleOffset, kFilterLz4};
  return r;
}

FilterOutput FilterRegistry::apply(uint16_t id, std::span<const uint32_t> client_data, std::span<const uint8_t> input,
                                   size_t element_size, uint64_t chunk_bytes) const {
  // A find rather than operator[], which would insert an empty function for an unknown id and
  // cannot be used in a const method.
  const auto it = filters_.find(id);
  if (it == filters_.end()) return common::err(Hdf5Error::UnsupportedFilter(fmt::format("filter id {}", id)));
  return it->second(client_data, input, element_size, chunk_bytes);
}

}  // namespace hdf5
