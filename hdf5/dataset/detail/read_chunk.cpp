// One chunk through the file's chunk cache: its key (the one way a chunk of this dataset is named there),
// its pins and streams, and its stored bytes read here and handed to the filter pipeline (decode_chunk,
// filters/pipeline.h), which gives the decoded bytes the cache keeps.
#include "hdf5/dataset/detail/read_chunk.h"

#include "common/checked.h"
#include "hdf5/dataset/detail/chunk_stream.h"
#include "hdf5/dataset/detail/stored_bytes.h"
#include "hdf5/file/chunk_cache.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/filters/pipeline.h"

namespace hdf5::detail {

namespace {

// The decoded-chunk cache's spare buffers, as the pipeline takes and hands them back.
class CacheBuffers final : public ChunkBuffers {
 public:
  explicit CacheBuffers(ChunkCache& cache) : cache_(cache) {}
  common::ByteBuffer take(size_t n) override { return cache_.take_buffer(n); }
  void give(common::ByteBuffer&& buffer) override { cache_.give_buffer(std::move(buffer)); }
  // Stored bytes read into bytes of their own, let go of as soon as the decoder has read them.
  void own_stored(ByteView* stored) { stored_ = stored; }
  void stored_read() override {
    if (stored_) *stored_ = ByteView();
  }

 private:
  ChunkCache& cache_;
  ByteView* stored_ = nullptr;
};

// How the file's chunk cache names one of the dataset's chunks.
ChunkKey chunk_key(const DatasetDescription& d, const ChunkLocation& location) {
  return ChunkKey{d.layout.as<DataLayout::Chunked>()->address, SmallCoords(location.offsets), d.address};
}

}  // namespace

void pin_chunk(const Dataset& dataset, const ChunkLocation& location, uint64_t uses) {
  chunk_cache(file_of(dataset)).pin(chunk_key(description(dataset), location), uses);
}

void unpin_chunk(const Dataset& dataset, const ChunkLocation& location) {
  chunk_cache(file_of(dataset)).unpin(chunk_key(description(dataset), location));
}

bool set_chunk_stream(const Dataset& dataset, const ChunkLocation& location, std::shared_ptr<ChunkStream> stream) {
  ChunkCache& cache = chunk_cache(file_of(dataset));
  if (!cache.streams_chunk_of(stream->decoded_bytes())) return false;
  cache.set_stream(chunk_key(description(dataset), location), std::move(stream));
  return true;
}

std::shared_ptr<ChunkStream> chunk_stream(const Dataset& dataset, const ChunkLocation& location) {
  return chunk_cache(file_of(dataset)).stream(chunk_key(description(dataset), location));
}

Result<SharedBytes> read_chunk(const Dataset& dataset, const ChunkLocation& location, ChunkRead mode) {
  const DatasetDescription& d = description(dataset);
  const Hdf5File& file = file_of(dataset);
  ChunkCache& cache = chunk_cache(file);
  const ChunkKey key = chunk_key(d, location);
  const uint64_t element_size = d.element_size(file.offset_size());
  const auto decode = [&]() -> Result<common::ByteBuffer> {
    ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk_extents, d.chunk_shape());
    ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(chunk_extents, "chunk element count"));
    ASSIGN_OR_RETURN(const uint64_t full, checked_mul_labeled(elements, element_size, "chunk byte size"));
    const uint64_t stored = location.size != 0 ? location.size : full;
    const std::span<const FilterDescriptor> filters = filters_of_chunk(d, location, chunk_extents);
    CacheBuffers buffers(cache);
    const size_t E = static_cast<size_t>(element_size);
    if (!pipeline_applies(filters, location.filter_mask)) {
      ASSIGN_OR_RETURN(const ByteView view, file.storage->read_at(location.address, stored));
      return decode_chunk(*file.filters, {}, location.filter_mask, view.as_slice(), E, full, buffers);
    }
    // Stored bytes of their own (a large chunk's) are let go of as soon as the decoder has read them.
    ByteView stored_large;
    ASSIGN_OR_RETURN(const std::span<const uint8_t> stored_bytes,
                     read_stored(*file.storage, location.address, stored, stored_large));
    if (stored_large.size() != 0) buffers.own_stored(&stored_large);
    return decode_chunk(*file.filters, filters, location.filter_mask, stored_bytes, E, full, buffers);
  };
  if (mode == ChunkRead::IfPinned) return cache.decode_if_pinned(key, decode);
  return cache.get_or_decode(key, decode);
}

}  // namespace hdf5::detail
