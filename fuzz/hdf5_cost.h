// Datasets whose reads the HDF5 and netCDF-4 harnesses leave out: what a mutated file may declare costs
// more than a fuzzing process can spend on one input, by design rather than by fault.
//
// A dataspace may declare any size: the reader serves huge datasets of fill value honestly. A chunk may
// declare gigabytes too; the reader bounds each chunk's decoded size by four times its declared size and
// each deflate stream by what it can expand to, but a stream of a few kilobytes can still fill tens of
// megabytes, and every megabyte freed per input is work for the ASan quarantine, whose recycling then
// stalls some later input past the time limit. Datasets above either bound are not read.
#pragma once

#include <cstdint>
#include <optional>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/dataset.h"

namespace fuzz_hdf5 {

inline constexpr uint64_t kFuzzMaxReadBytes = 256ull << 10;
inline constexpr uint64_t kFuzzMaxChunkBytes = 256ull << 10;

inline bool affordable(const hdf5::Dataset& d, uint64_t max_read_bytes = kFuzzMaxReadBytes) {
  const uint64_t size = d.element_size();
  std::optional<uint64_t> count = d.dataspace().element_count();
  // An overflowing count stays in: the reader must refuse it before any allocation.
  if (count && size != 0 && *count > max_read_bytes / size) return false;
  const auto* ch = hdf5::detail::description(d).layout.as<hdf5::DataLayout::Chunked>();
  if (!ch) return true;
  uint64_t bytes = size == 0 ? 1 : size;
  for (size_t i = 0; i < ch->dims.size() && i < d.dataspace().dims.size(); ++i) {
    if (ch->dims[i] != 0 && bytes > kFuzzMaxChunkBytes / ch->dims[i]) return false;
    bytes *= ch->dims[i];
  }
  return true;
}

}  // namespace fuzz_hdf5
