#include "hdf5/dataset/stored_chunks.h"

#include "hdf5/dataset/chunk_stream.h"
#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/planned_chunks.h"
#include "hdf5/dataset/read_chunk.h"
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
  out.runs.assign(out.decoded.size(), std::nullopt);
  if (sel.unit_stride()) {
    SliceCopyPlan geometry;
    geometry.dataset = dataset_.get();
    geometry.chunk = dataset_->chunk_dims;
    geometry.element_size = dataset_->element_size();
    geometry.dims = dataset_->dataspace.dims;
    geometry.axes = sel.axes;
    if (auto strides = row_major_strides(geometry.chunk, "chunk stride"); strides.ok()) {
      geometry.chunk_strides = std::move(strides).value();
      for (size_t i = 0; i < out.decoded.size(); ++i) {
        if (const auto run = rows_run(*out.decoded[i], geometry)) out.runs[i] = ChunksOfRead::Run{run->offset, run->length};
      }
    }
  }
  return out;
}

void StoredChunks::pin(const ChunkLocation& location, uint64_t uses) const { dataset_->pin_chunk(location, uses); }

void StoredChunks::unpin(const ChunkLocation& location) const { dataset_->unpin_chunk(location); }

void StoredChunks::decode_ahead(const ChunkLocation& location) const {
  if (const auto stream = dataset_->chunk_stream(location)) {
    if (stream->prepare()) stream->produce_ahead();
    return;
  }
  (void)dataset_->read_chunk(location, Dataset::ChunkRead::IfPinned);
}

bool StoredChunks::stream(const ChunkLocation& location, std::span<const ChunksOfRead::Run> runs) const {
  if (!dataset_) return false;
  std::vector<ByteRange> ranges;
  ranges.reserve(runs.size());
  for (const ChunksOfRead::Run& r : runs) ranges.push_back(ByteRange{r.offset, r.length});
  auto s = detail::ChunkStream::of(*dataset_, location, std::move(ranges));
  return s && dataset_->set_chunk_stream(location, std::move(s));
}

void StoredChunks::produce_ahead(const ChunkLocation& location) const {
  if (const auto stream = dataset_->chunk_stream(location)) stream->produce_ahead();
}

bool StoredChunks::streamed(const ChunkLocation& location) const {
  return dataset_ && dataset_->chunk_stream(location) != nullptr;
}

}  // namespace hdf5
