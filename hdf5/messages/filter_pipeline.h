// The filter pipeline message (type 11): the filters data was passed through when written, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct FilterDescriptor {
  uint16_t id = 0;
  std::optional<std::string> name;
  uint16_t flags = 0;  // bit 0: the filter is optional
  std::vector<uint32_t> client_data;

  bool operator==(const FilterDescriptor&) const = default;
};

// Decodes a filter pipeline body; readers undo the filters in reverse order.
Result<std::vector<FilterDescriptor>> parse_filter_pipeline(ByteCursor& cursor);

}  // namespace hdf5
