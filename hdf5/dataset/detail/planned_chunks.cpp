// Whether planned chunks belong to the dataset a read is made of.
#include "hdf5/dataset/detail/planned_chunks.h"

namespace hdf5::detail {

bool PlannedChunks::fits(const DatasetDescription& dataset) const {
  const auto* ch = dataset.layout.as<DataLayout::Chunked>();
  const size_t rank = dataset.dataspace.dims.size();
  return ch && ch->address == index_address && window.first.size() == rank && window.last.size() == rank;
}

}  // namespace hdf5::detail
