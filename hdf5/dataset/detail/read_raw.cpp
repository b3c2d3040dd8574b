// The whole dataset as stored: element bytes in row-major order, missing data replaced by the fill value.
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "hdf5/dataset/detail/chunk_locations.h"
#include "hdf5/dataset/detail/fill.h"
#include "hdf5/dataset/detail/read_chunk.h"
#include "hdf5/dataset/detail/reads.h"
#include "hdf5/dataset/detail/slice_copy.h"

namespace hdf5::detail {

namespace {

// The limit is 33,554,432 bytes (32 MiB), compared with the size of the whole dataset; a dataset
// of exactly that size still qualifies.
constexpr uint64_t kRawCacheLimit = 32ull << 20;

// The output starts out full of the fill value and each located chunk is copied over it, so a
// chunk with no location reads as fill without being handled apart. The caller has already ruled
// out an undefined chunk address.
Result<std::vector<uint8_t>> read_chunked_raw(const Dataset& d, uint64_t total) {
  const DatasetDescription& desc = description(d);
  const auto& dims = desc.dataspace.dims;
  const size_t n = dims.size();
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, desc.chunk_shape());
  ASSIGN_OR_RETURN(const auto dstride, row_major_strides(dims, "dataset stride"));
  ASSIGN_OR_RETURN(const auto cstride, row_major_strides(chunk, "chunk stride"));
  const uint64_t S = d.element_size();
  ASSIGN_OR_RETURN(const SharedLocations locations, chunk_locations(d, nullptr));
  uint64_t full = 1;
  for (size_t i = 0; i < n; ++i) {
    // Each axis counts its chunks rounded up: an extent of 10 in chunks of 4 gives 10 / 4 + 1 = 3,
    // an extent of 8 gives 2.
    ASSIGN_OR_RETURN(full, checked_mul_labeled(full, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0),
                                               "full dataset chunk count"));
  }
  // One flag governs both the lookup and the later offer, so a dataset with missing chunks never
  // touches the raw cache. The locations are needed to decide this, so they are fetched even when
  // the cache then answers.
  const bool cacheable = total <= kRawCacheLimit && locations.size() == full;
  if (cacheable) {
    // The cached vector is shared and const, so the caller gets a copy it may change.
    if (auto cached = caches(d).raw_bytes.get()) return std::vector<uint8_t>(*cached);
  }
  // The whole dataset as one selection: each chunk's rows go where a slice of every element puts them.
  SliceCopyPlan plan;
  if (desc.fill_value) plan.fill = *desc.fill_value;
  plan.chunk.assign(chunk.begin(), chunk.end());
  plan.element_size = S;
  plan.dims = dims;
  plan.axes.reserve(n);
  // An extent of 10 becomes start 0, end 10, step 1, count 10.
  for (const uint64_t dim : dims) plan.axes.push_back(ResolvedAxis{0, dim, 1, dim});
  plan.chunk_strides = cstride;
  // Every element is selected, so the result has the dataset's own shape and strides.
  plan.result_strides = dstride;
  plan.short_rows = SliceCopyPlan::ShortRows::Keep;
  std::vector<uint8_t> out = fill_buffer(desc, total);
  const SliceOutput into{out.data(), out.size()};
  for (const auto& loc : locations) {
    ASSIGN_OR_RETURN(const SharedBytes bytes, read_chunk(d, loc));
    // Checked after the chunk is read, so a chunk that cannot be read reports that error first.
    // Offsets beyond the dataset's rank are accepted.
    if (n != 0 && loc.offsets.size() < n) return err(fewer_offsets_error());
    RETURN_IF_ERROR(copy_rows_from<CopyRows>(*bytes, loc.offsets, plan, into));
  }
  // The cache is given a copy, since `out` itself goes to the caller.
  if (cacheable) caches(d).raw_bytes.offer(std::make_shared<const std::vector<uint8_t>>(out));
  return out;
}

// Allocation failures leave here as exceptions, which read_raw turns into errors. External data is
// refused before any size is computed or any byte is read.
Result<std::vector<uint8_t>> read_raw_unguarded(const Dataset& d) {
  const DatasetDescription& desc = description(d);
  const Hdf5File& file = file_of(d);
  if (desc.external_data) return err(external_data_error(desc));
  const auto count = desc.dataspace.element_count();
  if (!count) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const uint64_t total, checked_mul_labeled(*count, d.element_size(), "dataset size in bytes"));
  if (const auto* c = desc.layout.as<DataLayout::Compact>()) return pad_chunk_to_size(desc, c->data, total);
  if (const auto* c = desc.layout.as<DataLayout::Contiguous>()) {
    // A block with no storage behind it is all fill value, and nothing is read for it.
    if (c->size == 0 || is_undefined_address(c->address, file.offset_size())) return fill_buffer(desc, total);
    auto bytes = file.storage->read_at(c->address, c->size);
    if (!bytes.ok()) return err(std::move(bytes).error().with_context(desc.path));
    return pad_chunk_to_size(desc, bytes->as_slice(), total);
  }
  // Whatever is neither compact nor contiguous is taken to be chunked; the pointer is not tested.
  const auto& ch = *desc.layout.as<DataLayout::Chunked>();
  if (is_undefined_address(ch.address, file.offset_size())) return fill_buffer(desc, total);
  auto r = read_chunked_raw(d, total);
  if (!r.ok()) return err(std::move(r).error().with_context(desc.path));
  return r;
}

}  // namespace

Result<std::vector<uint8_t>> read_raw(const Dataset& d) {
  // The size comes from the file's dimensions: one too large for memory is an error, not an exception.
  try {
    return read_raw_unguarded(d);
  } catch (const std::bad_alloc&) {
    return err(Hdf5Error::InvalidData("dataset is too large to allocate"));
  } catch (const std::length_error&) {
    // A vector asked for more than its max_size throws length_error instead of bad_alloc, so both
    // are caught.
    return err(Hdf5Error::InvalidData("dataset is too large to allocate"));
  }
}

}  // namespace hdf5::detail
