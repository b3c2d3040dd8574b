// Filters by HDF5 filter id. The file open takes the caller's registry or makes the built-in one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "hdf5/messages/filter_pipeline.h"
#include "hdf5/result.h"

namespace hdf5 {

// A stateless decoding filter: (descriptor, input bytes, element size) → a fresh byte vector.
using FilterFn =
    std::function<Result<std::vector<uint8_t>>(const FilterDescriptor&, std::span<const uint8_t>, uint64_t)>;

class FilterRegistry {
 public:
  // The built-in filters under their HDF5 ids (deflate 1, shuffle 2, Fletcher-32 3, N-bit 5,
  // scale-offset 6, LZ4 32004), as far as the filters that exist have registered (filters/builtin.cpp).
  static FilterRegistry builtin();

  void add(uint16_t id, FilterFn fn) { filters_[id] = std::move(fn); }
  const FilterFn* find(uint16_t id) const {
    auto it = filters_.find(id);
    return it == filters_.end() ? nullptr : &it->second;
  }
  bool contains(uint16_t id) const { return filters_.count(id) != 0; }
  size_t size() const { return filters_.size(); }

  // Runs the descriptor's filter; an id that is not registered is "unsupported filter: filter id {}".
  Result<std::vector<uint8_t>> apply(const FilterDescriptor& descriptor, std::span<const uint8_t> input,
                                     uint64_t element_size) const {
    const FilterFn* fn = find(descriptor.id);
    if (!fn) return err(Hdf5Error::UnsupportedFilter("filter id " + std::to_string(descriptor.id)));
    return (*fn)(descriptor, input, element_size);
  }

 private:
  std::unordered_map<uint16_t, FilterFn> filters_;
};

}  // namespace hdf5
