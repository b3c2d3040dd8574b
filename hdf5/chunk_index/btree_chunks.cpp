/*
 * Lists the chunks of a dataset from a version 1 or version 2 B-tree as ChunkLocation values,
 * optionally limited to a window of chunk coordinates. The window becomes a filter handed to the
 * tree walk, and the entries that come back are converted to element offsets, address, size and
 * filter mask. Version 1 keys hold element offsets, which are divided by the chunk dimensions for
 * the window test; version 2 records hold chunk coordinates, which are multiplied by them for the
 * result.
 */
#include "hdf5/chunk_index/btree_chunks.h"

#include <algorithm>

#include <fmt/format.h>

namespace hdf5::detail {

// Both window bounds are inclusive. Offset 200 with chunk dimension 100 is chunk coordinate 2,
// which a window from 1 to 2 keeps and one from 3 to 5 rejects. The dimensions must be nonzero;
// walk_btree_v1_chunks tests that before it builds the filter.
bool chunk_key_in_window(const ChunkWindow* window, std::span<const uint64_t> offsets,
                         std::span<const uint32_t> chunk_dims) {
  if (!window) return true;
  // A key may hold more offsets than there are chunk dimensions; the surplus is not tested.
  const size_t axes = std::min(chunk_dims.size(), offsets.size());
  for (size_t i = 0; i < axes; ++i) {
    // Axes that the window does not cover do not restrict the result.
    if (i >= window->first.size() || i >= window->last.size()) break;
    const uint64_t c = offsets[i] / chunk_dims[i];
    if (c < window->first[i] || c > window->last[i]) return false;
  }
  return true;
}

// The coordinates are already scaled, so they compare with the window without a division. Records
// of other types pass, leaving it to the caller to deal with them.
bool chunk_record_in_window(const BTreeV2Record& record, const ChunkWindow* window) {
  if (!window) return true;
  const std::vector<uint64_t>* offsets = nullptr;
  if (auto* c = std::get_if<BTreeV2Chunk>(&record)) offsets = &c->scaled_offsets;
  if (auto* f = std::get_if<BTreeV2FilteredChunk>(&record)) offsets = &f->scaled_offsets;
  if (!offsets) return true;
  for (size_t i = 0; i < offsets->size(); ++i) {
    if (i >= window->first.size() || i >= window->last.size()) break;
    if ((*offsets)[i] < window->first[i] || (*offsets)[i] > window->last[i]) return false;
  }
  return true;
}

Result<std::vector<BTreeV1Entry>> walk_btree_v1_chunks(const IndexSource& src, uint32_t rank,
                                                       std::span<const uint32_t> chunk_dims,
                                                       const ChunkWindow* window, uint64_t root_address) {
  for (size_t i = 0; i < chunk_dims.size(); ++i) {
    // A chunk coordinate divides by the chunk dimension.
    if (chunk_dims[i] == 0) return err(Hdf5Error::InvalidData(fmt::format("chunk dimension {} is 0", i)));
  }
  // Without a window the filter stays an empty function. With one, the lambda holds the pointer
  // and the span, not copies, so both must outlive the walk.
  BTreeV1ChunkFilter keep;
  if (window) {
    keep = [window, chunk_dims](const BTreeV1ChunkKey& key) {
      return chunk_key_in_window(window, key.offsets, chunk_dims);
    };
  }
  return walk_btree_v1(src.storage, src.offset_size, src.length_size, rank, root_address, keep);
}

Result<std::vector<BTreeV2Record>> collect_btree_v2_chunks(const IndexSource& src, const BTreeV2Header& header,
                                                           const ChunkWindow* window, uint32_t rank) {
  BTreeV2RecordFilter keep;
  if (window) keep = [window](const BTreeV2Record& record) { return chunk_record_in_window(record, window); };
  return collect_btree_v2_records(src.storage, header, src.offset_size, src.length_size, keep, rank);
}

Result<std::vector<ChunkLocation>> btree_v1_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                            std::span<const uint32_t> chunk_dims,
                                                            const ChunkWindow* window) {
  const size_t r = chunk_dims.size();
  ASSIGN_OR_RETURN(const auto entries,
                   walk_btree_v1_chunks(src, static_cast<uint32_t>(r), chunk_dims, window, index_address));
  std::vector<ChunkLocation> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const auto* key = std::get_if<BTreeV1ChunkKey>(&e.key);
    if (!key) return err(Hdf5Error::InvalidData("expected raw data key in chunk B-tree"));
    // Tested before the copy below, which takes the first r offsets and would run past the end of
    // a shorter key. Further offsets are dropped.
    if (key->offsets.size() < r) {
      return err(Hdf5Error::InvalidData("chunk B-tree key has fewer offsets than the dataset has axes"));
    }
    ChunkLocation loc;
    loc.offsets.assign(key->offsets.begin(), key->offsets.begin() + static_cast<std::ptrdiff_t>(r));
    loc.address = e.child;
    loc.size = key->chunk_size;
    loc.filter_mask = key->filter_mask;
    out.push_back(std::move(loc));
  }
  return out;
}

Result<std::vector<ChunkLocation>> btree_v2_chunk_locations(const IndexSource& src, uint64_t index_address,
                                                            std::span<const uint64_t> chunk,
                                                            const ChunkWindow* window) {
  const size_t r = chunk.size();
  ASSIGN_OR_RETURN(const BTreeV2Header h,
                   BTreeV2Header::read(src.storage, index_address, src.offset_size, src.length_size));
  ASSIGN_OR_RETURN(const auto records, collect_btree_v2_chunks(src, h, window, static_cast<uint32_t>(r)));
  std::vector<ChunkLocation> out;
  for (const auto& rec : records) {
    const std::vector<uint64_t>* scaled = nullptr;
    ChunkLocation loc;
    // An unfiltered record supplies just coordinates and address, so size and filter mask keep the
    // defaults of ChunkLocation; a filtered record sets both.
    if (auto* c = std::get_if<BTreeV2Chunk>(&rec)) {
      scaled = &c->scaled_offsets;
      loc.address = c->address;
    } else if (auto* fc = std::get_if<BTreeV2FilteredChunk>(&rec)) {
      scaled = &fc->scaled_offsets;
      loc.address = fc->address;
      loc.size = fc->chunk_size;
      loc.filter_mask = fc->filter_mask;
    } else {
      // A record that is not a chunk is passed over here, whereas the version 1 path fails on a
      // key of the wrong type.
      continue;
    }
    // The counts must match exactly, because the loop below indexes the coordinates and `chunk`
    // together.
    if (scaled->size() != r) {
      return err(Hdf5Error::InvalidData(fmt::format(
          "B-tree v2 chunk record has {} scaled offsets for a dataset of rank {}", scaled->size(), r)));
    }
    loc.offsets.resize(r);
    // Coordinates (2, 3) with chunks of 100 by 50 give element offsets (200, 150), the same form
    // as the version 1 path returns.
    for (size_t i = 0; i < r; ++i) loc.offsets[i] = (*scaled)[i] * chunk[i];
    out.push_back(std::move(loc));
  }
  return out;
}

}  // namespace hdf5::detail
