#include "hdf5/chunk_index/list_chunks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hdf5/chunk_index/extensible_array.h"
#include "hdf5/format/btree_v1.h"
#include "hdf5/format/btree_v2.h"

namespace hdf5 {

Result<LocationList> list_chunks(const IndexSource& src, const Dataspace& dataspace, uint64_t index_address,
                                 std::span<const uint32_t> chunk_dims, const ChunkIndexKind* index,
                                 const ChunkRequest& req) {
  const uint8_t O = src.offset_size, L = src.length_size;
  const size_t r = req.dims.size();
  if (chunk_dims.size() < r) {
    return err(Hdf5Error::InvalidData(
        fmt::format("chunked layout has {} chunk dimensions for a dataset of rank {}", chunk_dims.size(), r)));
  }
  std::vector<uint64_t> chunk(chunk_dims.begin(), chunk_dims.begin() + r);
  for (uint64_t c : chunk) {
    if (c == 0) return err(Hdf5Error::InvalidData("chunk dimension of 0 in a chunked layout"));
  }
  const ChunkWindow* window = req.window;
  if (window && (window->first.size() < r || window->last.size() < r)) {
    return err(Hdf5Error::InvalidData("chunk window has fewer axes than the dataset"));
  }
  LocationList out;
  std::span<const uint64_t> max_dims;
  if (dataspace.max_dims && dataspace.max_dims->size() == r) max_dims = *dataspace.max_dims;
  // All ones of the length width is unlimited; the grid knows only the 64-bit marker.
  std::vector<uint64_t> max_norm(max_dims.begin(), max_dims.end());
  const uint64_t unlimited = L >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * L)) - 1;
  for (auto& m : max_norm) {
    if (m == unlimited) m = UINT64_MAX;
  }
  const auto type = index ? index->type() : ChunkIndexKind::Type::BTreeV1;
  switch (type) {
    case ChunkIndexKind::Type::SingleChunk: {
      const auto* sc = index->as<ChunkIndexKind::SingleChunk>();
      out.push_back(ChunkLocation{std::vector<uint64_t>(req.rank, 0), index_address, sc->filtered_size,
                                  sc->filter_mask});
      return out;
    }
    case ChunkIndexKind::Type::Implicit: {
      uint64_t B = req.element_size;
      for (uint32_t c : chunk_dims) B *= c;
      if (r == 0) {
        out.push_back(ChunkLocation{{}, index_address, B, 0});
        return out;
      }
      ASSIGN_OR_RETURN(const ChunkGrid grid, ChunkGrid::make(req.dims, max_norm, chunk, false));
      const auto& n = grid.current_counts();
      std::vector<uint64_t> first(r, 0), last(r, 0);
      for (size_t i = 0; i < r; ++i) {
        if (n[i] == 0) return out;
        last[i] = n[i] - 1;
      }
      if (window) {
        first = window->first;
        last = window->last;
        first.resize(r);
        last.resize(r);
      }
      for_each_window_coord(first, last, [&](std::span<const uint64_t> c) {
        for (size_t i = 0; i < r; ++i) {
          if (c[i] >= n[i]) return;
        }
        ChunkLocation loc;
        loc.offsets.resize(r);
        for (size_t i = 0; i < r; ++i) loc.offsets[i] = c[i] * chunk[i];
        loc.address = index_address + B * grid.index_of(c);
        loc.size = B;
        out.push_back(std::move(loc));
      });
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
    case ChunkIndexKind::Type::BTreeV2: {
      ASSIGN_OR_RETURN(const BTreeV2Header h, BTreeV2Header::read(src.storage, index_address, O, L));
      ASSIGN_OR_RETURN(const auto records,
                       collect_btree_v2_records(src.storage, h, O, L, window, static_cast<uint32_t>(r)));
      for (const auto& rec : records) {
        const std::vector<uint64_t>* scaled = nullptr;
        ChunkLocation loc;
        if (auto* c = std::get_if<BTreeV2Chunk>(&rec)) {
          scaled = &c->scaled_offsets;
          loc.address = c->address;
        } else if (auto* fc = std::get_if<BTreeV2FilteredChunk>(&rec)) {
          scaled = &fc->scaled_offsets;
          loc.address = fc->address;
          loc.size = fc->chunk_size;
          loc.filter_mask = fc->filter_mask;
        } else {
          continue;
        }
        if (scaled->size() != r) {
          return err(Hdf5Error::InvalidData(fmt::format(
              "B-tree v2 chunk record has {} scaled offsets for a dataset of rank {}", scaled->size(), r)));
        }
        loc.offsets.resize(r);
        for (size_t i = 0; i < r; ++i) loc.offsets[i] = (*scaled)[i] * chunk[i];
        out.push_back(std::move(loc));
      }
      return out;
    }
    case ChunkIndexKind::Type::BTreeV1: {
      ASSIGN_OR_RETURN(const auto entries, walk_btree_v1(src.storage, O, L, static_cast<uint32_t>(req.rank),
                                                         chunk_dims.first(r), window, index_address));
      for (const auto& e : entries) {
        const auto* key = std::get_if<BTreeV1ChunkKey>(&e.key);
        if (!key) return err(Hdf5Error::InvalidData("expected raw data key in chunk B-tree"));
        if (key->offsets.size() < req.rank) {
          return err(Hdf5Error::InvalidData("chunk B-tree key has fewer offsets than the dataset has axes"));
        }
        ChunkLocation loc;
        loc.offsets.assign(key->offsets.begin(), key->offsets.begin() + req.rank);
        loc.address = e.child;
        loc.size = key->chunk_size;
        loc.filter_mask = key->filter_mask;
        out.push_back(std::move(loc));
      }
      return out;
    }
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
  std::vector<const ChunkLocation*> order;
  order.reserve(list.size());
  for (const ChunkLocation& loc : list) order.push_back(&loc);
  const auto less = [&](const ChunkLocation* a, const ChunkLocation* b) {
    const auto x = origin(*a), y = origin(*b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  std::sort(order.begin(), order.end(), less);
  for (size_t i = 1; i < order.size(); ++i) {
    if (!less(order[i - 1], order[i])) {
      return err(Hdf5Error::InvalidData(
          fmt::format("chunk at offset [{}] is listed twice", fmt::join(origin(*order[i]), ", "))));
    }
  }
  return {};
}

}  // namespace hdf5
