#include "hdf5/dataset/stored_chunks.h"

#include <fmt/format.h>

#include "hdf5/dataset/selection.h"

namespace hdf5 {

Result<StoredChunks> StoredChunks::of(const Dataset& dataset) {
  StoredChunks out;
  const auto* ch = dataset.layout.as<DataLayout::Chunked>();
  if (!ch || is_undefined_address(ch->address, dataset.file->offset_size())) return out;
  const auto& dims = dataset.dataspace.dims;
  const size_t n = dims.size();
  if (ch->dims.size() < n) {
    return err(Hdf5Error::InvalidData(
        fmt::format("chunked layout has {} chunk dimensions for a dataset of rank {}", ch->dims.size(), n)));
  }
  out.chunk_.assign(ch->dims.begin(), ch->dims.begin() + n);
  for (uint64_t c : out.chunk_) {
    if (c == 0) return err(Hdf5Error::InvalidData("chunk dimension of 0 in a chunked layout"));
  }
  const uint64_t E = dataset.element_size();
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(out.chunk_, "chunk element count"));
  ASSIGN_OR_RETURN(out.chunk_bytes_, checked_mul_labeled(elements, E, "chunk byte size"));
  ChunkRequest all{dims, E, nullptr};
  ASSIGN_OR_RETURN(out.locations_, dataset.chunk_locations(ch->address, ch->dims, ch->index, all));
  std::vector<uint64_t> grid(n);
  out.by_grid_.reserve(out.locations_.size());
  for (size_t i = 0; i < out.locations_.size(); ++i) {
    const ChunkLocation& loc = out.locations_[i];
    if (loc.offsets.size() < n) continue;
    for (size_t a = 0; a < n; ++a) grid[a] = loc.offsets[a] / out.chunk_[a];
    out.by_grid_.emplace(SmallCoords(grid), i);
  }
  out.dataset_ = std::make_shared<const Dataset>(dataset);
  return out;
}

Result<std::vector<const ChunkLocation*>> StoredChunks::read_by(const common::Selection& selection) const {
  std::vector<const ChunkLocation*> out;
  if (!dataset_) return out;
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataset_->dataspace.dims));
  if (sel.element_count == 0 || by_grid_.empty()) return out;
  const size_t n = chunk_.size();
  std::vector<uint64_t> first(n), last(n);
  for (size_t a = 0; a < n; ++a) {
    first[a] = sel.axes[a].start / chunk_[a];
    last[a] = (sel.axes[a].end - 1) / chunk_[a];
  }
  if (n == 0) {
    for (const ChunkLocation& loc : locations_) out.push_back(&loc);
    return out;
  }
  // The window's grid coordinates in row-major order, the last axis fastest; the read lists the same set.
  std::vector<uint64_t> at = first;
  for (;;) {
    if (auto it = by_grid_.find(SmallCoords(at)); it != by_grid_.end()) out.push_back(&locations_[it->second]);
    size_t a = n;
    for (;;) {
      if (a == 0) return out;
      --a;
      if (at[a] < last[a]) {
        ++at[a];
        break;
      }
      at[a] = first[a];
    }
  }
}

ChunkKey StoredChunks::key(const ChunkLocation& location) const {
  const auto* ch = dataset_->layout.as<DataLayout::Chunked>();
  return ChunkKey{ch->address, SmallCoords(location.offsets), dataset_->address};
}

void StoredChunks::decode_ahead(const ChunkLocation& location) const {
  const auto* ch = dataset_->layout.as<DataLayout::Chunked>();
  (void)dataset_->read_chunk(location, ch->address, chunk_, dataset_->element_size(), Dataset::ChunkRead::IfPinned);
}

}  // namespace hdf5
