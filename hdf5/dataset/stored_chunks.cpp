#include "hdf5/dataset/stored_chunks.h"

#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/selection.h"
#include "hdf5/dataset/slice_copy.h"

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

Result<std::vector<const ChunkLocation*>> StoredChunks::read_by(const common::Selection& selection) const {
  std::vector<const ChunkLocation*> out;
  if (!dataset_ || !listing_) return out;
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataset_->dataspace.dims));
  if (sel.element_count == 0 || listing_->locations().empty()) return out;
  if (dataset_->layout.as<DataLayout::Chunked>()->index.type() == ChunkIndexKind::Type::SingleChunk) {
    for (const ChunkLocation& loc : listing_->locations()) out.push_back(&loc);
    return out;
  }
  const auto& index = dataset_->layout.as<DataLayout::Chunked>()->index;
  out = listing_->in_window(chunk_window_of(sel, dataset_->chunk_dims), detail::window_order(index));
  // A unit-step read takes what it needs of a chunk stored as decoded from the file: nothing to decode ahead.
  if (sel.unit_stride()) {
    std::erase_if(out, [&](const ChunkLocation* loc) { return stored_as_decoded(*dataset_, *loc); });
  }
  return out;
}

void StoredChunks::pin(const ChunkLocation& location, uint64_t uses) const { dataset_->pin_chunk(location, uses); }

void StoredChunks::unpin(const ChunkLocation& location) const { dataset_->unpin_chunk(location); }

void StoredChunks::decode_ahead(const ChunkLocation& location) const {
  (void)dataset_->read_chunk(location, Dataset::ChunkRead::IfPinned);
}

}  // namespace hdf5
