// A chunk's stored bytes read for one use, the filters that apply to it, and whether it is stored as
// decoded.
#include "hdf5/dataset/detail/stored_bytes.h"

#include <vector>

#include "common/checked.h"
#include "hdf5/filters/pipeline.h"

namespace hdf5::detail {

Result<std::span<const uint8_t>> read_stored(const Storage& storage, uint64_t at, uint64_t length, ByteView& own) {
  constexpr uint64_t kKept = uint64_t{8} << 20;
  thread_local std::vector<uint8_t> kept;
  if (length <= kKept) {
    RETURN_IF_ERROR(storage.read_into(at, length, kept));
    return std::span<const uint8_t>(kept);
  }
  ASSIGN_OR_RETURN(own, storage.read_at(at, length));
  return own.as_slice();
}

std::span<const FilterDescriptor> filters_of_chunk(const DatasetDescription& d, const ChunkLocation& location,
                                                   std::span<const uint64_t> chunk_extents) {
  bool filtered = d.pipeline && !d.pipeline->empty();
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (filtered && ch && (ch->flags & 0x01)) {
    const auto& dims = d.dataspace.dims;
    for (size_t i = 0; i < dims.size() && i < location.offsets.size() && i < chunk_extents.size(); ++i) {
      if (location.offsets[i] + chunk_extents[i] > dims[i]) filtered = false;
    }
  }
  return filtered ? std::span<const FilterDescriptor>(*d.pipeline) : std::span<const FilterDescriptor>();
}

bool stored_as_decoded(const Dataset& dataset, const ChunkLocation& location) {
  const DatasetDescription& d = description(dataset);
  if (d.chunk_shape_error) return false;
  const Hdf5File& file = file_of(dataset);
  const auto elements = common::checked_product(std::span<const uint64_t>(d.chunk_dims));
  const auto full = elements ? common::checked_mul(*elements, d.element_size(file.offset_size())) : std::nullopt;
  if (!full || *full == 0 || (location.size != 0 && location.size != *full)) return false;
  if (pipeline_applies(filters_of_chunk(d, location, d.chunk_dims), location.filter_mask)) return false;
  // A chunk the file is too short for is read whole, so that it fails as it always has.
  const auto end = common::checked_add(location.address, *full);
  return end && *end <= file.storage->len();
}

}  // namespace hdf5::detail
