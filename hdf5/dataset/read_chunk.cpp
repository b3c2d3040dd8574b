// One chunk through the file's chunk cache: its key (the one way a chunk of this dataset is named there),
// its pins, and its stored bytes read here and handed to the filter pipeline (decode_chunk,
// filters/pipeline.h), which gives the decoded bytes the cache keeps.
#include "hdf5/dataset/read_chunk.h"

#include <vector>

#include "common/checked.h"
#include "hdf5/dataset/chunk_stream.h"
#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/file/chunk_cache.h"
#include "hdf5/filters/pipeline.h"

namespace hdf5 {

using detail::ChunkCache;
using detail::ChunkKey;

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

}  // namespace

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

std::span<const FilterDescriptor> filters_of_chunk(const Dataset& d, const ChunkLocation& location,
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

bool stored_as_decoded(const Dataset& d, const ChunkLocation& location) {
  if (d.chunk_shape_error) return false;
  const auto elements = common::checked_product(std::span<const uint64_t>(d.chunk_dims));
  const auto full = elements ? common::checked_mul(*elements, d.element_size()) : std::nullopt;
  if (!full || *full == 0 || (location.size != 0 && location.size != *full)) return false;
  if (pipeline_applies(filters_of_chunk(d, location, d.chunk_dims), location.filter_mask)) return false;
  // A chunk the file is too short for is read whole, so that it fails as it always has.
  const auto end = common::checked_add(location.address, *full);
  return end && *end <= d.file->storage->len();
}

ChunkKey Dataset::chunk_key(const ChunkLocation& location) const {
  return ChunkKey{layout.as<DataLayout::Chunked>()->address, SmallCoords(location.offsets), address};
}

void Dataset::pin_chunk(const ChunkLocation& location, uint64_t uses) const {
  file->chunk_cache_->pin(chunk_key(location), uses);
}

void Dataset::unpin_chunk(const ChunkLocation& location) const { file->chunk_cache_->unpin(chunk_key(location)); }

bool Dataset::set_chunk_stream(const ChunkLocation& location, std::shared_ptr<detail::ChunkStream> stream) const {
  if (!file->chunk_cache_->streams_chunk_of(stream->decoded_bytes())) return false;
  file->chunk_cache_->set_stream(chunk_key(location), std::move(stream));
  return true;
}

std::shared_ptr<detail::ChunkStream> Dataset::chunk_stream(const ChunkLocation& location) const {
  return file->chunk_cache_->stream(chunk_key(location));
}

Result<SharedBytes> Dataset::read_chunk(const ChunkLocation& location, ChunkRead mode) const {
  const ChunkKey key = chunk_key(location);
  const uint64_t element_size = this->element_size();
  const auto decode = [&]() -> Result<common::ByteBuffer> {
    ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk_extents, chunk_shape());
    ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(chunk_extents, "chunk element count"));
    ASSIGN_OR_RETURN(const uint64_t full, checked_mul_labeled(elements, element_size, "chunk byte size"));
    const uint64_t stored = location.size != 0 ? location.size : full;
    const std::span<const FilterDescriptor> filters = filters_of_chunk(*this, location, chunk_extents);
    CacheBuffers buffers(*file->chunk_cache_);
    const size_t E = static_cast<size_t>(element_size);
    if (!pipeline_applies(filters, location.filter_mask)) {
      ASSIGN_OR_RETURN(const ByteView view, file->storage->read_at(location.address, stored));
      return decode_chunk(*this->filters, {}, location.filter_mask, view.as_slice(), E, full, buffers);
    }
    // Stored bytes of their own (a large chunk's) are let go of as soon as the decoder has read them.
    ByteView stored_large;
    ASSIGN_OR_RETURN(const std::span<const uint8_t> stored_bytes,
                     read_stored(*file->storage, location.address, stored, stored_large));
    if (stored_large.size() != 0) buffers.own_stored(&stored_large);
    return decode_chunk(*this->filters, filters, location.filter_mask, stored_bytes, E, full, buffers);
  };
  if (mode == ChunkRead::IfPinned) return file->chunk_cache_->decode_if_pinned(key, decode);
  return file->chunk_cache_->get_or_decode(key, decode);
}

}  // namespace hdf5
