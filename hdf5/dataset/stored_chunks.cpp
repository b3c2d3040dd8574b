#include "hdf5/dataset/stored_chunks.h"

#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/planned_chunks.h"
#include "hdf5/dataset/read_chunk.h"
#include "hdf5/dataset/selection.h"

namespace hdf5 {

Result<StoredChunks> StoredChunks::of(const Dataset& dataset) {
  StoredChunks out;
  const auto* ch = dataset.layout.as<DataLayout::Chunked>();
  if (!ch || is_undefined_address(ch->address, dataset.file->offset_size())) return out;
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, dataset.chunk_shape());
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(chunk, "chunk element count"));
  RETURN_IF_ERROR(checked_mul_labeled(elements, dataset.element_size(), "chunk byte size"));
  RETURN_IF_ERROR(dataset.chunk_locations(nullptr));
  out.listing_ = dataset.caches().location_cache.whole();
  out.dataset_ = std::make_shared<const Dataset>(dataset);
  return out;
}

size_t StoredChunks::size() const { return listing_ ? listing_->locations().size() : 0; }

bool PlannedChunks::fits(const Dataset& dataset) const {
  const auto* ch = dataset.layout.as<DataLayout::Chunked>();
  const size_t rank = dataset.dataspace.dims.size();
  return ch && ch->address == index_address && window.first.size() == rank && window.last.size() == rank;
}

Result<ChunksOfRead> StoredChunks::read_by(const common::Selection& selection) const {
  ChunksOfRead out;
  if (!dataset_ || !listing_) return out;
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataset_->dataspace.dims));
  if (sel.element_count == 0 || listing_->locations().empty()) return out;
  const auto& index = dataset_->layout.as<DataLayout::Chunked>()->index;
  auto made = std::make_shared<PlannedChunks>();
  out.planned = made;
  PlannedChunks& planned = *made;
  planned.index_address = dataset_->layout.as<DataLayout::Chunked>()->address;
  planned.window = chunk_window_of(sel, dataset_->chunk_dims);
  if (index.type() == ChunkIndexKind::Type::SingleChunk) {
    // One chunk covers the dataset: the window holds it whatever the window.
    planned.locations = listing_->locations();
    for (const ChunkLocation& loc : listing_->locations()) out.decoded.push_back(&loc);
    return out;
  }
  out.decoded = listing_->in_window(planned.window, detail::window_order(index));
  auto list = std::make_shared<std::vector<ChunkLocation>>();
  list->reserve(out.decoded.size());
  for (const ChunkLocation* loc : out.decoded) list->push_back(*loc);
  planned.locations = detail::SharedLocations(std::move(list));
  // A unit-step read takes what it needs of a chunk stored as decoded from the file: nothing to decode ahead.
  if (sel.unit_stride()) {
    std::erase_if(out.decoded, [&](const ChunkLocation* loc) { return stored_as_decoded(*dataset_, *loc); });
  }
  return out;
}

void StoredChunks::pin(const ChunkLocation& location, uint64_t uses) const { dataset_->pin_chunk(location, uses); }

void StoredChunks::unpin(const ChunkLocation& location) const { dataset_->unpin_chunk(location); }

void StoredChunks::decode_ahead(const ChunkLocation& location) const {
  (void)dataset_->read_chunk(location, Dataset::ChunkRead::IfPinned);
}

}  // namespace hdf5
