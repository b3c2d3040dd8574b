// A dataset's fill pattern, and chunks brought to their full size over it.
#include "hdf5/dataset/detail/fill.h"

#include <algorithm>
#include <cstring>

namespace hdf5::detail {

std::vector<uint8_t> fill_buffer(const DatasetDescription& dataset, uint64_t size) {
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  const auto& fill_value = dataset.fill_value;
  if (!fill_value || fill_value->empty()) return out;
  const size_t L = fill_value->size();
  const size_t whole = out.size() / L * L;
  if (whole == 0) return out;
  std::memcpy(out.data(), fill_value->data(), L);
  // doubling copies: the pattern spreads in log(size) memcpy calls
  size_t done = L;
  while (done < whole) {
    const size_t n = std::min(done, whole - done);
    std::memcpy(out.data() + done, out.data(), n);
    done += n;
  }
  return out;
}

std::vector<uint8_t> pad_chunk_to_size(const DatasetDescription& dataset, std::span<const uint8_t> bytes,
                                       uint64_t expected) {
  if (bytes.size() >= expected) return std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected);
  std::vector<uint8_t> out = fill_buffer(dataset, expected);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace hdf5::detail
