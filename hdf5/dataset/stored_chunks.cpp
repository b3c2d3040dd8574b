// StoredChunks: a dataset's whole chunk listing, the chunks each declared read takes (and the runs of
// them a unit-step read copies), and the pins, decodes ahead and streams a plan sets through it.
#include "hdf5/dataset/stored_chunks.h"

#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/dataset/detail/chunk_stream.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/planned_chunks.h"
#include "hdf5/dataset/detail/read_chunk.h"
#include "hdf5/dataset/detail/selection.h"
#include "hdf5/dataset/detail/slice_copy.h"
#include "hdf5/dataset/detail/stored_bytes.h"

namespace hdf5 {

using namespace detail;

// A dataset with no stored chunks gives an empty object, not an error: dataset_ and listing_ stay
// null, size() is 0 and read_by finds nothing to take. dataset_ is set last, once every check has
// passed.
Result<StoredChunks> StoredChunks::of(const Dataset& dataset) {
  StoredChunks out;
  const DatasetDescription& d = description(dataset);
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (!ch || is_undefined_address(ch->address, file_of(dataset).offset_size())) return out;
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(chunk, "chunk element count"));
  // Run for its overflow check alone; the product is dropped. Chunks of 1000 by 1000 elements of 8
  // bytes give 8,000,000 and pass, while a product past 64 bits ends the call before the chunks
  // are listed.
  RETURN_IF_ERROR(checked_mul_labeled(elements, dataset.element_size(), "chunk byte size"));
  RETURN_IF_ERROR(chunk_locations(dataset, nullptr));
  out.listing_ = caches(dataset).location_cache.whole();
  // A copy held here, so later calls do not need the caller's Dataset object to stay alive.
  out.dataset_ = std::make_shared<const Dataset>(dataset);
  return out;
}

size_t StoredChunks::size() const { return listing_ ? listing_->locations().size() : 0; }

Result<ChunksOfRead> StoredChunks::read_by(const common::Selection& selection) const {
  ChunksOfRead out;
  if (!dataset_ || !listing_) return out;
  const DatasetDescription& d = description(*dataset_);
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, d.dataspace.dims));
  // planned is still null on this return, for an empty listing as well as for a selection of no
  // element.
  if (sel.element_count == 0 || listing_->locations().empty()) return out;
  const auto& index = d.layout.as<DataLayout::Chunked>()->index;
  auto made = std::make_shared<PlannedChunks>();
  out.planned = made;
  PlannedChunks& planned = *made;
  planned.index_address = d.layout.as<DataLayout::Chunked>()->address;
  planned.window = chunk_window_of(sel, d.chunk_dims);
  if (index.type() == ChunkIndexKind::Type::SingleChunk) {
    // One chunk covers the dataset: the window holds it whatever the window.
    planned.locations = listing_->locations();
    // These pointers go into the listing that listing_ keeps alive. This path returns before the
    // runs are worked out, so runs stays empty.
    for (const ChunkLocation& loc : listing_->locations()) out.decoded.push_back(&loc);
    return out;
  }
  out.decoded = listing_->in_window(planned.window, window_order(index));
  auto list = std::make_shared<std::vector<ChunkLocation>>();
  list->reserve(out.decoded.size());
  for (const ChunkLocation* loc : out.decoded) list->push_back(*loc);
  // Copied before the erase below: the read is handed every stored chunk in its window, including
  // those that need no decoding and so leave decoded.
  planned.locations = SharedLocations(std::move(list));
  // A unit-step read takes what it needs of a chunk stored as decoded from the file: nothing to decode ahead.
  if (sel.unit_stride()) {
    std::erase_if(out.decoded, [&](const ChunkLocation* loc) { return stored_as_decoded(*dataset_, *loc); });
  }
  // Sized after the erase, so that runs[i] belongs to decoded[i]. A selection with a step other
  // than 1 keeps nullopt throughout.
  out.runs.assign(out.decoded.size(), std::nullopt);
  if (sel.unit_stride()) {
    SliceCopyPlan geometry;
    geometry.chunk = d.chunk_dims;
    geometry.element_size = dataset_->element_size();
    geometry.dims = d.dataspace.dims;
    geometry.axes = sel.axes;
    // A failure to compute the strides is not reported: the runs just stay nullopt, and the chunks
    // are still listed for decoding.
    if (auto strides = row_major_strides(geometry.chunk, "chunk stride"); strides.ok()) {
      geometry.chunk_strides = std::move(strides).value();
      for (size_t i = 0; i < out.decoded.size(); ++i) {
        if (const auto run = rows_run(out.decoded[i]->offsets, geometry)) out.runs[i] = ChunksOfRead::Run{run->offset, run->length};
      }
    }
  }
  return out;
}

// Dereferences dataset_ unchecked, so it must not be called on an empty object. A location handed
// out by read_by implies that dataset_ is set.
void StoredChunks::pin(const ChunkLocation& location, uint64_t uses) const { pin_chunk(*dataset_, location, uses); }

void StoredChunks::unpin(const ChunkLocation& location) const { unpin_chunk(*dataset_, location); }

void StoredChunks::decode_ahead(const ChunkLocation& location) const {
  if (const auto stream = chunk_stream(*dataset_, location)) {
    // Output is produced ahead only when prepare succeeds; either way the chunk is not also
    // decoded whole.
    if (stream->prepare()) stream->produce_ahead();
    return;
  }
  (void)read_chunk(*dataset_, location, ChunkRead::IfPinned);
}

// The runs keep the caller's order as byte ranges of the decoded chunk. False comes back for an
// empty object, when no stream can be made of these ranges, or when the stream is not accepted.
bool StoredChunks::stream(const ChunkLocation& location, std::span<const ChunksOfRead::Run> runs) const {
  if (!dataset_) return false;
  std::vector<ByteRange> ranges;
  ranges.reserve(runs.size());
  for (const ChunksOfRead::Run& r : runs) ranges.push_back(ByteRange{r.offset, r.length});
  auto s = ChunkStream::of(*dataset_, location, std::move(ranges));
  return s && set_chunk_stream(*dataset_, location, std::move(s));
}

void StoredChunks::produce_ahead(const ChunkLocation& location) const {
  if (const auto stream = chunk_stream(*dataset_, location)) stream->produce_ahead();
}

bool StoredChunks::streamed(const ChunkLocation& location) const {
  return dataset_ && chunk_stream(*dataset_, location) != nullptr;
}

}  // namespace hdf5
