// One stored chunk read and decoded through the file's chunk cache: the shuffle-and-deflate pipeline of
// compressed netCDF-4 data straight into reused buffers, any other pipeline through the filter registry.
#include "common/huge_pages.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/filters/deflate.h"
#include "hdf5/filters/shuffle.h"

namespace hdf5 {

Result<SharedBytes> Dataset::read_chunk(const ChunkLocation& location, uint64_t index_address,
                                        std::span<const uint64_t> chunk_extents, uint64_t element_size,
                                        ChunkRead mode) const {
  ChunkKey key{index_address, SmallCoords(location.offsets), address};
  const auto decode = [&]() -> Result<common::ByteBuffer> {
    ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(chunk_extents, "chunk element count"));
    ASSIGN_OR_RETURN(const uint64_t full, checked_mul_labeled(elements, element_size, "chunk byte size"));
    const uint64_t stored = location.size != 0 ? location.size : full;
    // Chunks that reach past the dataset's edge are stored unfiltered when the layout says so.
    bool filtered = pipeline && !pipeline->empty();
    const auto* ch = layout.as<DataLayout::Chunked>();
    if (filtered && ch && (ch->flags & 0x01)) {
      const auto& dims = dataspace.dims;
      for (size_t i = 0; i < dims.size() && i < location.offsets.size() && i < chunk_extents.size(); ++i) {
        if (location.offsets[i] + chunk_extents[i] > dims[i]) filtered = false;
      }
    }
    // Shuffle then deflate, the pipeline of compressed netCDF-4 data, with both built-in filters: the stored
    // bytes read into this thread's reused buffer, inflated into another, and unshuffled from there
    // straight into the chunk's own bytes (a buffer the chunk cache recycles).
    if (filtered) {
      const auto& p = *pipeline;
      if (p.size() == 2 && p[0].id == 2 && p[1].id == 1 && (location.filter_mask & 3u) == 0 &&
          filters->holds_built_in(1) && filters->holds_built_in(2)) {
        constexpr uint64_t kKept = uint64_t{1} << 20;
        // The stored bytes of chunks up to a few MiB (a compressed level or block of levels) go into this
        // thread's reused buffer, whose pages are already in: fresh pages for each chunk cost a fault and
        // a kernel clear per page. Larger ones are read into bytes of their own that nothing zero-fills
        // first, so that no thread keeps tens of megabytes between passes.
        constexpr uint64_t kStoredKept = uint64_t{8} << 20;
        thread_local std::vector<uint8_t> stored_buffer;
        ByteView stored_large;
        std::span<const uint8_t> stored_bytes;
        if (stored <= kStoredKept) {
          RETURN_IF_ERROR(file->storage->read_into(location.address, stored, stored_buffer));
          stored_bytes = stored_buffer;
        } else {
          ASSIGN_OR_RETURN(stored_large, file->storage->read_at(location.address, stored));
          stored_bytes = stored_large.as_slice();
        }
        // A chunk too large for the thread's inflate buffer inflates into a buffer of the chunk's size
        // from the cache's spares, handed back once unshuffled: the next chunk's bytes may be it.
        common::ByteBuffer large;
        if (full > kKept) large = chunk_cache->take_buffer(static_cast<size_t>(full));
        ASSIGN_OR_RETURN(const std::span<const uint8_t> inflated,
                         deflate_into_thread_buffer(stored_bytes, full, large));
        // The stored bytes of a large chunk are let go of before its output is taken, so that a worker holds
        // two chunk-sized buffers at once, not those and the stored bytes too.
        stored_bytes = {};
        stored_large = ByteView();
        common::ByteBuffer out = chunk_cache->take_buffer(inflated.size());
        unshuffle_into(inflated, shuffle_element_size(p[0].client_data, static_cast<size_t>(element_size)),
                       out.data());
        if (!large.empty()) chunk_cache->give_buffer(std::move(large));
        return out;
      }
    }
    ASSIGN_OR_RETURN(const ByteView view, file->storage->read_at(location.address, stored));
    const auto as_read = [&] { return common::ByteBuffer(view.data(), view.data() + view.size()); };
    if (!filtered) return as_read();
    const auto& p = *pipeline;
    // The last filter that applies reads the stored bytes in place; the others run on its output.
    size_t i = p.size();
    while (i > 0 && ((location.filter_mask >> ((i - 1) % 32)) & 1u)) --i;
    if (i == 0) return as_read();
    --i;
    ASSIGN_OR_RETURN(common::ByteBuffer bytes,
                     filters->apply(p[i], view.as_slice(), static_cast<size_t>(element_size), full));
    const std::span<const FilterDescriptor> rest(p.data(), i);
    return filters->undo_pipeline(rest, location.filter_mask, std::move(bytes), static_cast<size_t>(element_size),
                                  full);
  };
  if (mode == ChunkRead::IfPinned) return chunk_cache->decode_if_pinned(key, decode, chunk_extents);
  return chunk_cache->get_or_decode(key, decode, chunk_extents);
}

}  // namespace hdf5
