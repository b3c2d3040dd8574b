// The whole dataset as stored: element bytes in row-major order, missing data replaced by the fill value.
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "hdf5/dataset/dataset.h"

namespace hdf5 {

namespace {

constexpr uint64_t kRawCacheLimit = 32ull << 20;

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
    ASSIGN_OR_RETURN(full, checked_mul_labeled(full, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0),
                                               "full dataset chunk count"));
  }
  const bool cacheable = total <= kRawCacheLimit && locations.size() == full;
  if (cacheable) {
    if (auto cached = d.raw_bytes->get()) return std::vector<uint8_t>(*cached);
  }
  std::vector<uint8_t> out = d.fill_buffer(total);
  for (const auto& loc : locations) {
    ASSIGN_OR_RETURN(const SharedBytes bytes, d.read_chunk(loc));
    const auto& c = *bytes;
    if (n == 0) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>({c.size(), S, total}));
      if (len) std::memcpy(out.data(), c.data(), len);
      continue;
    }
    if (loc.offsets.size() < n) {
      return err(Hdf5Error::InvalidData("chunk location has fewer offsets than the dataset has axes"));
    }
    std::vector<uint64_t> valid(n);
    bool empty = false;
    uint64_t base = 0;
    for (size_t i = 0; i < n; ++i) {
      if (loc.offsets[i] >= dims[i]) empty = true;
      valid[i] = empty ? 0 : std::min(chunk[i], dims[i] - loc.offsets[i]);
      base += loc.offsets[i] * dstride[i];
    }
    if (empty) continue;
    const uint64_t row = valid[n - 1] * S;
    auto copy = [&](uint64_t dst_el, uint64_t src_el) {
      const uint64_t db = dst_el * S, sb = src_el * S;
      // An element size of 0 makes empty rows, and an empty chunk has no bytes to point at.
      if (row == 0 || db > out.size() || row > out.size() - db || sb > c.size() || row > c.size() - sb) return;
      std::memcpy(out.data() + db, c.data() + sb, static_cast<size_t>(row));
    };
    if (n == 1) {
      const uint64_t len = std::min<uint64_t>(c.size(), row);
      if (len != 0 && base * S <= out.size() && len <= out.size() - base * S) {
        std::memcpy(out.data() + base * S, c.data(), len);
      }
      continue;
    }
    std::vector<uint64_t> idx(n - 1, 0);
    for (;;) {
      uint64_t dst = base, src = 0;
      for (size_t k = 0; k + 1 < n; ++k) {
        dst += idx[k] * dstride[k];
        src += idx[k] * cstride[k];
      }
      copy(dst, src);
      size_t k = n - 1;
      bool done = true;
      while (k-- > 0) {
        if (++idx[k] < valid[k]) {
          done = false;
          break;
        }
        idx[k] = 0;
      }
      if (done) break;
    }
  }
  if (cacheable) d.raw_bytes->offer(std::make_shared<const std::vector<uint8_t>>(out));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> Dataset::read_raw_unguarded() const {
  if (external_data) return err(external_data_error(*this));
  const auto count = dataspace.element_count();
  if (!count) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const uint64_t total, checked_mul_labeled(*count, element_size(), "dataset size in bytes"));
  if (const auto* c = layout.as<DataLayout::Compact>()) return pad_chunk_to_size(*this, c->data, total);
  if (const auto* c = layout.as<DataLayout::Contiguous>()) {
    if (c->size == 0 || is_undefined_address(c->address, file->offset_size())) return fill_buffer(total);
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
    return err(Hdf5Error::InvalidData("dataset is too large to allocate"));
  }
}

}  // namespace hdf5
