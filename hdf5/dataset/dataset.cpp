#include "hdf5/dataset/dataset.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/huge_pages.h"
#include "hdf5/btree_v1.h"
#include "hdf5/filters/deflate.h"
#include "hdf5/filters/shuffle.h"
#include "hdf5/btree_v2.h"
#include "hdf5/chunk_index/extensible_array.h"
#include "hdf5/chunk_index/fixed_array.h"
#include "hdf5/messages/header_message.h"

namespace hdf5 {

Hdf5Error element_count_overflow() { return Hdf5Error::InvalidData("dataset element count exceeds u64 capacity"); }

Hdf5Error external_data_error(const Dataset& dataset) {
  return Hdf5Error::Other("raw data stored in external files is not supported").with_context(dataset.path);
}

// ---- location cache

std::shared_ptr<const LocationList> ChunkLocationCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  }
  return nullptr;
}

void ChunkLocationCache::insert(const Key& key, std::shared_ptr<const LocationList> list) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      it->second = std::move(list);
      lru_.splice(lru_.begin(), lru_, it);
      return;
    }
  }
  if (lru_.size() >= kCapacity) lru_.pop_back();
  lru_.emplace_front(key, std::move(list));
}

size_t ChunkLocationCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

// ---- open

std::optional<Dataset> Dataset::from_messages(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                              uint64_t address, const std::vector<HeaderMessage>& messages,
                                              std::vector<Attribute> attributes) {
  std::optional<Dataspace> dataspace;
  std::optional<Datatype> datatype;
  std::optional<DataLayout> layout;
  std::optional<FillValue> fill;
  std::optional<std::vector<FilterDescriptor>> pipeline;
  bool external = false;
  for (const auto& m : messages) {
    if (auto* v = m.as<Dataspace>()) dataspace = *v;
    else if (auto* t = m.as<Datatype>()) datatype = *t;
    else if (auto* l = m.as<DataLayout>()) layout = *l;
    else if (auto* f = m.as<FillValue>()) fill = *f;
    else if (auto* p = m.as<HeaderMessage::FilterPipeline>()) pipeline = p->filters;
    else if (m.is<HeaderMessage::ExternalFiles>()) external = true;
  }
  if (!dataspace || !datatype || !layout) return std::nullopt;
  Dataset d;
  d.path = name;
  d.address = address;
  d.dataspace = std::move(*dataspace);
  d.datatype = std::move(*datatype);
  d.layout = std::move(*layout);
  d.pipeline = std::move(pipeline);
  d.attributes = std::move(attributes);
  d.external_data = external;
  if (auto* ch = std::get_if<DataLayout::Chunked>(&d.layout.value)) {
    if (ch->dims.size() == d.dataspace.dims.size() + 1) {
      const uint32_t dropped = ch->dims.back();
      ch->dims.pop_back();
      if (ch->element_size == 0) ch->element_size = dropped;
    }
  }
  if (fill && fill->value) {
    d.fill_value = fill->value;
    d.fill_defined = fill->defined;
    d.fill_time = fill->fill_time;
  } else {
    for (const auto& a : d.attributes) {
      if (a.name != "_FillValue" || !a.unreadable.empty()) continue;
      const auto& s = a.dataspace;
      const bool one = s.dims.empty() ? s.kind == DataspaceKind::Scalar : s.element_count() == uint64_t{1};
      if (!one) continue;
      d.fill_value = a.data;
      d.fill_defined = a.data.empty() ? 0 : 1;
      d.fill_time = 0;
      break;
    }
  }
  d.location_cache = std::make_shared<ChunkLocationCache>();
  d.all_locations = std::make_shared<SetOnce<LocationList>>();
  d.raw_bytes = std::make_shared<SetOnce<std::vector<uint8_t>>>();
  d.file = file;
  d.chunk_cache = file->chunk_cache;
  d.filters = file->filters;
  return d;
}

Dataset Dataset::from_record(const DatasetRecord& record, const std::shared_ptr<const Hdf5File>& file) {
  Dataset d;
  static_cast<DatasetRecord&>(d) = record;
  d.file = file;
  d.chunk_cache = file->chunk_cache;
  d.filters = file->filters;
  return d;
}

// ---- fill and padding

std::vector<uint8_t> Dataset::fill_buffer(uint64_t size) const {
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  if (!fill_value || fill_value->empty()) return out;
  const size_t L = fill_value->size();
  const size_t whole = out.size() / L * L;
  if (whole == 0) return out;
  std::memcpy(out.data(), fill_value->data(), L);
  // doubling copies: the pattern spreads in log(size) memcpy calls
  size_t done = L;
  while (done < whole) {
    const size_t n = std::min(done, whole - done);
    std::memcpy(out.data() + done, out.data(), n);
    done += n;
  }
  return out;
}

std::vector<uint8_t> pad_chunk_to_size(const Dataset& dataset, std::span<const uint8_t> bytes, uint64_t expected) {
  if (bytes.size() >= expected) return std::vector<uint8_t>(bytes.begin(), bytes.begin() + expected);
  std::vector<uint8_t> out = dataset.fill_buffer(expected);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// ---- chunk reading

Result<SharedBytes> Dataset::read_chunk(const ChunkLocation& location, uint64_t index_address,
                                        std::span<const uint64_t> chunk_extents, uint64_t element_size) const {
  ChunkKey key{index_address, SmallCoords(location.offsets), address};
  return chunk_cache->get_or_decode(key, [&]() -> Result<std::vector<uint8_t>> {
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
        std::vector<uint8_t> large;
        if (full > kKept) large = chunk_cache->take_buffer(static_cast<size_t>(full));
        ASSIGN_OR_RETURN(const std::span<const uint8_t> inflated,
                         deflate_into_thread_buffer(stored_bytes, full, large));
        std::vector<uint8_t> out = chunk_cache->take_buffer(inflated.size());
        unshuffle_into(inflated, shuffle_element_size(p[0].client_data, static_cast<size_t>(element_size)),
                       out.data());
        if (!large.empty()) chunk_cache->give_buffer(std::move(large));
        return out;
      }
    }
    ASSIGN_OR_RETURN(const ByteView view, file->storage->read_at(location.address, stored));
    const auto as_read = [&] { return std::vector<uint8_t>(view.data(), view.data() + view.size()); };
    if (!filtered) return as_read();
    const auto& p = *pipeline;
    // The last filter that applies reads the stored bytes in place; the others run on its output.
    size_t i = p.size();
    while (i > 0 && ((location.filter_mask >> ((i - 1) % 32)) & 1u)) --i;
    if (i == 0) return as_read();
    --i;
    ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                     filters->apply(p[i], view.as_slice(), static_cast<size_t>(element_size), full));
    const std::span<const FilterDescriptor> rest(p.data(), i);
    return filters->undo_pipeline(rest, location.filter_mask, std::move(bytes), static_cast<size_t>(element_size),
                                  full);
  }, chunk_extents);
}

// ---- chunk locations

namespace {

Result<LocationList> list_chunks(const Dataset& d, uint64_t index_address, std::span<const uint32_t> chunk_dims,
                                 const ChunkIndexKind* index, const ChunkRequest& req) {
  const Hdf5File& f = *d.file;
  const uint8_t O = f.offset_size(), L = f.length_size();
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
  if (d.dataspace.max_dims && d.dataspace.max_dims->size() == r) max_dims = *d.dataspace.max_dims;
  // All ones of the length width is unlimited; the grid knows only the 64-bit marker.
  std::vector<uint64_t> max_norm(max_dims.begin(), max_dims.end());
  const uint64_t unlimited = L >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * L)) - 1;
  for (auto& m : max_norm) {
    if (m == unlimited) m = UINT64_MAX;
  }
  const auto type = index ? index->type() : ChunkIndexKind::Type::BTreeV1;
  IndexSource src{*f.storage, O, L};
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
      ASSIGN_OR_RETURN(const BTreeV2Header h, BTreeV2Header::read(*f.storage, index_address, O, L));
      ASSIGN_OR_RETURN(const auto records,
                       collect_btree_v2_records(*f.storage, h, O, L, window, static_cast<uint32_t>(r)));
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
      ASSIGN_OR_RETURN(const auto entries, walk_btree_v1(*f.storage, O, L, static_cast<uint32_t>(req.rank),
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

}  // namespace

Result<LocationList> Dataset::chunk_locations(uint64_t index_address, std::span<const uint32_t> chunk_dims,
                                              const ChunkIndexKind* index, const ChunkRequest& request) const {
  ChunkLocationCache::Key key;
  if (request.window) {
    key = {index_address, SmallCoords(request.window->first), SmallCoords(request.window->last)};
    if (auto hit = location_cache->find(key)) return LocationList(*hit);
  } else if (auto all = all_locations->get()) {
    return LocationList(*all);
  }
  ASSIGN_OR_RETURN(LocationList list, list_chunks(*this, index_address, chunk_dims, index, request));
  RETURN_IF_ERROR(check_chunk_grid(list, chunk_dims, request.dims.size()));
  auto shared = std::make_shared<const LocationList>(list);
  if (request.window) {
    location_cache->insert(key, std::move(shared));
  } else {
    all_locations->offer(std::move(shared));
  }
  return list;
}

}  // namespace hdf5
