// The whole dataset as stored: element bytes in row-major order, missing data replaced by the fill value.
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/dataset/slice_copy.h"

namespace hdf5 {

using detail::pad_chunk_to_size;
using detail::SharedLocations;

namespace {

// 32 MiB, or 33554432 bytes: the largest raw result that is kept in the dataset's caches.
constexpr uint64_t kRawCacheLimit = 32ull << 20;

// `total` must be the product of the dimensions and the element size: it sizes the output, while
// the row positions come from the dimensions.
Result<std::vector<uint8_t>> read_chunked_raw(const Dataset& d, uint64_t total) {
  const auto& dims = d.dataspace.dims;
  const size_t n = dims.size();
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  ASSIGN_OR_RETURN(const auto dstride, row_major_strides(dims, "dataset stride"));
  ASSIGN_OR_RETURN(const auto cstride, row_major_strides(chunk, "chunk stride"));
  const uint64_t S = d.element_size();
  ASSIGN_OR_RETURN(const SharedLocations locations, d.chunk_locations(nullptr));
  uint64_t full = 1;
  for (size_t i = 0; i < n; ++i) {
    // Chunks along an axis, rounded up without an addition that could overflow: 10 elements in
    // chunks of 4 give 2 + 1 = 3, and 8 give 2 + 0 = 2, so a 10 by 8 dataset has 6.
    ASSIGN_OR_RETURN(full, checked_mul_labeled(full, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0),
                                               "full dataset chunk count"));
  }
  // With a chunk missing, the cache is neither asked nor filled. The locations are therefore
  // fetched even when the cached bytes then answer the read.
  const bool cacheable = total <= kRawCacheLimit && locations.size() == full;
  if (cacheable) {
    if (auto cached = d.caches().raw_bytes.get()) return std::vector<uint8_t>(*cached);
  }
  // The whole dataset as one selection: each chunk's rows go where a slice of every element puts them.
  SliceCopyPlan plan;
  plan.dataset = &d;
  plan.chunk.assign(chunk.begin(), chunk.end());
  plan.element_size = S;
  plan.dims = dims;
  plan.axes.reserve(n);
  for (const uint64_t dim : dims) plan.axes.push_back(ResolvedAxis{0, dim, 1, dim});
  plan.chunk_strides = cstride;
  // The result is laid out as the dataset itself. For dimensions 4 by 6 the strides are 6 and 1,
  // so the chunk at offsets (2, 3) starts at element 2 * 6 + 3 = 15.
  plan.result_strides = dstride;
  plan.short_rows = SliceCopyPlan::ShortRows::Keep;
  // Filled before the loop, so that the area of a chunk with no location reads as the fill value.
  std::vector<uint8_t> out = d.fill_buffer(total);
  const SliceOutput into{out.data(), out.size()};
  for (const auto& loc : locations) {
    ASSIGN_OR_RETURN(const SharedBytes bytes, d.read_chunk(loc));
    if (n != 0 && loc.offsets.size() < n) return err(fewer_offsets_error());
    RETURN_IF_ERROR(copy_rows_from<CopyRows>(*bytes, loc.offsets, plan, into));
  }
  // The cache gets a copy of its own, and a hit hands out a copy too, so callers may change their
  // vector freely.
  if (cacheable) d.caches().raw_bytes.offer(std::make_shared<const std::vector<uint8_t>>(out));
  return out;
}

}  // namespace

// Overflow is ruled out before the layout is looked at. A layout neither compact nor contiguous is
// taken as chunked without a further check.
Result<std::vector<uint8_t>> Dataset::read_raw_unguarded() const {
  if (external_data) return err(external_data_error(*this));
  const auto count = dataspace.element_count();
  if (!count) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const uint64_t total, checked_mul_labeled(*count, element_size(), "dataset size in bytes"));
  if (const auto* c = layout.as<DataLayout::Compact>()) return pad_chunk_to_size(*this, c->data, total);
  if (const auto* c = layout.as<DataLayout::Contiguous>()) {
    if (c->size == 0 || is_undefined_address(c->address, file->offset_size())) return fill_buffer(total);
    // Reads the size the layout declares, which may differ from `total`; the padding below brings
    // the bytes to the dataset's size.
    auto bytes = file->storage->read_at(c->address, c->size);
    if (!bytes.ok()) return err(std::move(bytes).error().with_context(path));
    return pad_chunk_to_size(*this, bytes->as_slice(), total);
  }
  const auto& ch = *layout.as<DataLayout::Chunked>();
  if (is_undefined_address(ch.address, file->offset_size())) return fill_buffer(total);
  auto r = read_chunked_raw(*this, total);
  if (!r.ok()) return err(std::move(r).error().with_context(path));
  return r;
}

Result<std::vector<uint8_t>> Dataset::read_raw() const {
  // The size comes from the file's dimensions: one too large for memory is an error, not an exception.
  try {
    return read_raw_unguarded();
  } catch (const std::bad_alloc&) {
    return err(Hdf5Error::InvalidData("dataset is too large to allocate"));
  } catch (const std::length_error&) {
    // A size can pass the overflow checks and still be more than a vector can ever hold, such as
    // 2^63 bytes. That throws length_error rather than bad_alloc, hence the second catch.
    return err(Hdf5Error::InvalidData("dataset is too large to allocate"));
  }
}

}  // namespace hdf5
