/*
 * Dispatches on the kind of chunk index and returns where each stored chunk lies. A single chunk
 * and the implicit index are worked out from the layout alone, without reading storage; the arrays
 * and trees are handed to their own readers. The check of a finished list against the chunk grid
 * is a separate step that the listing does not run itself.
 */
#include "hdf5/chunk_index/list_chunks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hdf5/base/overflow.h"
#include "hdf5/chunk_index/btree_chunks.h"
#include "hdf5/chunk_index/extensible_array.h"
#include "hdf5/chunk_index/fixed_array.h"

namespace hdf5::detail {

Result<LocationList> list_chunks(const IndexSource& src, const Dataspace& dataspace, uint64_t index_address,
                                 std::span<const uint32_t> chunk_dims, const ChunkIndexKind& index,
                                 const ChunkRequest& req) {
  const uint8_t L = src.length_size;
  const size_t r = req.dims.size();
  ASSIGN_OR_RETURN(const std::vector<uint64_t> chunk, checked_chunk_shape(chunk_dims, r));
  const ChunkWindow* window = req.window;
  // The window is indexed by dataset axis further down, so one with fewer than r axes would be
  // read past its end; extra axes are let through.
  if (window && (window->first.size() < r || window->last.size() < r)) {
    return err(Hdf5Error::InvalidData("chunk window has fewer axes than the dataset"));
  }
  LocationList out;
  std::span<const uint64_t> max_dims;
  if (dataspace.max_dims && dataspace.max_dims->size() == r) max_dims = *dataspace.max_dims;
  // All ones of the length width is unlimited; the grid knows only the 64-bit marker.
  std::vector<uint64_t> max_norm(max_dims.begin(), max_dims.end());
  // For 4-byte lengths this is 4294967295. Widths of 8 or more take the other branch because
  // shifting a 64-bit value by 64 is undefined.
  const uint64_t unlimited = L >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * L)) - 1;
  for (auto& m : max_norm) {
    if (m == unlimited) m = UINT64_MAX;
  }
  switch (index.type()) {
    case ChunkIndexKind::Type::SingleChunk: {
      const auto* sc = index.as<ChunkIndexKind::SingleChunk>();
      // Here index_address is the address of the chunk itself, and the one chunk starts at the
      // origin, so the window is not consulted.
      out.push_back(ChunkLocation{std::vector<uint64_t>(r, 0), index_address, sc->filtered_size,
                                  sc->filter_mask});
      return out;
    }
    case ChunkIndexKind::Type::Implicit: {
      // The chunks lie back to back from the index address, so a damaged layout (huge chunk dimensions,
      // an address near the top) would wrap round to bytes that belong to something else.
      ASSIGN_OR_RETURN(const uint64_t elements,
                       checked_product_labeled(std::vector<uint64_t>(chunk_dims.begin(), chunk_dims.end()),
                                               "implicit chunk element count"));
      // Every implicit chunk takes the same room: 10 by 20 elements of 4 bytes give B = 800.
      ASSIGN_OR_RETURN(const uint64_t B, checked_mul_labeled(elements, req.element_size, "implicit chunk byte size"));
      if (r == 0) {
        out.push_back(ChunkLocation{{}, index_address, B, 0});
        return out;
      }
      ASSIGN_OR_RETURN(const ChunkGrid grid, ChunkGrid::make(req.dims, max_norm, chunk, false));
      const auto& n = grid.current_counts();
      std::vector<uint64_t> first(r, 0), last(r, 0);
      for (size_t i = 0; i < r; ++i) {
        // An axis without chunks leaves nothing to list, and n[i] - 1 would wrap.
        if (n[i] == 0) return out;
        last[i] = n[i] - 1;
      }
      if (window) {
        first = window->first;
        last = window->last;
        first.resize(r);
        last.resize(r);
      }
      Result<void> failure;
      for_each_window_coord(first, last, [&](std::span<const uint64_t> c) {
        if (!failure.ok()) return;
        for (size_t i = 0; i < r; ++i) {
          // A window may reach past the last chunk of an axis; such cells are dropped before an
          // address is computed for them.
          if (c[i] >= n[i]) return;
        }
        // Chunk 7 of 800 bytes each lies 5600 bytes past the index address. When the product
        // overflows, its error is passed on through address.
        auto offset = checked_mul_labeled(B, grid.index_of(c), "implicit chunk offset");
        auto address = offset.ok() ? checked_add_labeled(index_address, *offset, "implicit chunk address") : offset;
        if (!address.ok()) {
          failure = err(std::move(address).error());
          return;
        }
        ChunkLocation loc;
        loc.offsets.resize(r);
        for (size_t i = 0; i < r; ++i) loc.offsets[i] = c[i] * chunk[i];
        loc.address = *address;
        loc.size = B;
        out.push_back(std::move(loc));
      });
      RETURN_IF_ERROR(failure);
      return out;
    }
    case ChunkIndexKind::Type::FixedArray: {
      ASSIGN_OR_RETURN(const ChunkGrid grid, ChunkGrid::make(req.dims, max_norm, chunk, false));
      return fixed_array_chunk_locations(src, index_address, chunk, grid, window);
    }
    case ChunkIndexKind::Type::ExtensibleArray: {
      ASSIGN_OR_RETURN(const ChunkGrid grid, ChunkGrid::make(req.dims, max_norm, chunk, true));
      return extensible_array_chunk_locations(src, index_address, chunk, grid, window);
    }
    case ChunkIndexKind::Type::BTreeV2:
      return btree_v2_chunk_locations(src, index_address, chunk, window);
    case ChunkIndexKind::Type::BTreeV1:
      // The tree gets only the first r dimensions, as chunk_dims may hold more than the dataset
      // has axes.
      return btree_v1_chunk_locations(src, index_address, chunk_dims.first(r), window);
  }
  return out;
}

// Every chunk sits on the chunk grid and a grid cell holds one chunk. A damaged index may list a chunk
// off the grid or one cell twice; either has two chunks write the same elements, and which one lands last
// would depend on the workers of a parallel read. Such a list is refused.
Result<void> check_chunk_grid(const LocationList& list, std::span<const uint32_t> chunk_dims, size_t rank) {
  const size_t r = std::min(rank, chunk_dims.size());
  for (const ChunkLocation& loc : list) {
    for (size_t i = 0; i < r && i < loc.offsets.size(); ++i) {
      // A zero dimension is passed over, since a remainder by 0 is undefined. With chunks of 10,
      // offset 20 passes and 25 is refused.
      if (chunk_dims[i] != 0 && loc.offsets[i] % chunk_dims[i] != 0) {
        return err(Hdf5Error::InvalidData(fmt::format("chunk at offset {} on axis {} lies off the chunk grid of {}",
                                                      loc.offsets[i], i, chunk_dims[i])));
      }
    }
  }
  if (list.size() < 2) return {};
  const auto origin = [r](const ChunkLocation& loc) {
    return std::span<const uint64_t>(loc.offsets.data(), std::min(r, loc.offsets.size()));
  };
  // Sorting pointers leaves the caller's list in its own order.
  std::vector<const ChunkLocation*> order;
  order.reserve(list.size());
  for (const ChunkLocation& loc : list) order.push_back(&loc);
  const auto less = [&](const ChunkLocation* a, const ChunkLocation* b) {
    const auto x = origin(*a), y = origin(*b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  std::sort(order.begin(), order.end(), less);
  for (size_t i = 1; i < order.size(); ++i) {
    // After the sort equal origins are neighbours, and a chunk not less than its successor must
    // equal it. Origins [0, 10], [0, 0], [0, 10] sort to [0, 0], [0, 10], [0, 10], and the last
    // pair is reported.
    if (!less(order[i - 1], order[i])) {
      return err(Hdf5Error::InvalidData(
          fmt::format("chunk at offset [{}] is listed twice", fmt::join(origin(*order[i]), ", "))));
    }
  }
  return {};
}

}  // namespace hdf5::detail
