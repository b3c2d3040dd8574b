#include "hdf5/dataset/slice_copy.h"

#include <algorithm>
#include <cstring>

namespace hdf5 {

namespace {

// The decoded chunk as it came out of the filters. One that came out short is read as if it went on with
// the fill pattern up to the chunk's full size, but that rest is never built: a damaged chunk may declare
// gigabytes around a few stored bytes, and only the part the selection reaches is written.
Result<SharedBytes> decoded_chunk(const ChunkLocation& location, const SliceCopyContext& ctx) {
  return ctx.dataset->read_chunk(location, ctx.index_address, ctx.chunk, ctx.element_size);
}

// The chunk's bytes [at, at + len) into `out`: the stored ones, then past their end what a chunk padded
// with the fill pattern to full_chunk_bytes would hold there (the pattern laid from the chunk's first
// byte, zeros after its last whole repetition). False when the range reaches past both.
bool copy_chunk_range(std::span<const uint8_t> chunk, uint64_t at, uint64_t len, uint8_t* out,
                      const SliceCopyContext& ctx) {
  uint64_t end;
  if (__builtin_add_overflow(at, len, &end) || end > std::max<uint64_t>(chunk.size(), ctx.full_chunk_bytes)) {
    return false;
  }
  const uint64_t have = at < chunk.size() ? std::min<uint64_t>(len, chunk.size() - at) : 0;
  if (have) std::memcpy(out, chunk.data() + at, have);
  if (have == len) return true;
  const std::vector<uint8_t>* fill =
      ctx.dataset && ctx.dataset->fill_value && !ctx.dataset->fill_value->empty() ? &*ctx.dataset->fill_value : nullptr;
  const uint64_t L = fill ? fill->size() : 0;
  const uint64_t whole = L ? ctx.full_chunk_bytes / L * L : 0;
  for (uint64_t i = have; i < len; ++i) {
    const uint64_t x = at + i;
    out[i] = x < whole ? (*fill)[x % L] : 0;
  }
  return true;
}

}  // namespace

Result<void> copy_rows_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                            const SliceCopyContext& ctx) {
  const uint64_t E = ctx.element_size;
  const size_t n = ctx.dims.size();
  // Elements of no bytes (a damaged datatype) leave nothing to copy, and an empty output has no address.
  if (E == 0 || ctx.out_len == 0) return {};
  if (n == 0) {
    if (ctx.widen) {
      if (chunk.size() >= E && ctx.out_len >= 8) ctx.widen(chunk.data(), 1, ctx.out);
      return {};
    }
    const uint64_t len = std::min<uint64_t>({E, chunk.size(), ctx.out_len});
    if (len) std::memcpy(ctx.out, chunk.data(), len);
    return {};
  }
  if (origin.size() < n) return err(Hdf5Error::InvalidData("chunk location has fewer offsets than the dataset has axes"));
  const ChunkOverlap o = chunk_overlap(origin, ctx.chunk, ctx.dims, ctx.axes);
  if (o.empty()) return {};
  ASSIGN_OR_RETURN(const uint64_t row_bytes, checked_mul_labeled(E, o.counts[n - 1], "unit-stride slice row bytes"));
  uint64_t cbase = 0, rbase = 0;
  for (size_t k = 0; k < n; ++k) {
    ASSIGN_OR_RETURN(const uint64_t ct, checked_mul_labeled(o.chunk_start[k], ctx.chunk_strides[k], "chunk overlap origin"));
    ASSIGN_OR_RETURN(cbase, checked_add_labeled(cbase, ct, "chunk overlap origin"));
    ASSIGN_OR_RETURN(const uint64_t rt, checked_mul_labeled(o.result_start[k], ctx.result_strides[k], "slice result origin"));
    ASSIGN_OR_RETURN(rbase, checked_add_labeled(rbase, rt, "slice result origin"));
  }
  // Widened rows take 8 bytes per element in the output.
  const uint64_t W = ctx.widen ? 8 : E;
  const uint64_t out_row_bytes = ctx.widen ? o.counts[n - 1] * 8 : row_bytes;
  std::vector<uint8_t> padded;
  auto copy_row = [&](uint64_t coff, uint64_t roff) {
    uint64_t cb, rb, ce, re;
    if (__builtin_mul_overflow(coff, E, &cb) || __builtin_mul_overflow(roff, W, &rb)) return;
    if (__builtin_add_overflow(cb, row_bytes, &ce) || __builtin_add_overflow(rb, out_row_bytes, &re)) return;
    if (re > ctx.out_len) return;
    if (ctx.widen) {
      if (ce <= chunk.size()) {
        ctx.widen(chunk.data() + cb, o.counts[n - 1], ctx.out + rb);
        return;
      }
      padded.resize(row_bytes);
      if (copy_chunk_range(chunk, cb, row_bytes, padded.data(), ctx)) ctx.widen(padded.data(), o.counts[n - 1], ctx.out + rb);
      return;
    }
    if (ce <= chunk.size()) {
      std::memcpy(ctx.out + rb, chunk.data() + cb, row_bytes);
      return;
    }
    (void)copy_chunk_range(chunk, cb, row_bytes, ctx.out + rb, ctx);
  };
  if (n == 1) {
    copy_row(cbase, rbase);
    return {};
  }
  ASSIGN_OR_RETURN(const uint64_t rows, checked_product_labeled(std::span<const uint64_t>(o.counts.data(), n - 1),
                                                                "unit-stride slice row count"));
  std::vector<uint64_t> idx(n - 1, 0);
  uint64_t coff = cbase, roff = rbase;
  for (uint64_t r = 0; r < rows; ++r) {
    copy_row(coff, roff);
    // odometer over the outer axes, the last of them fastest, with offsets kept incrementally
    size_t k = n - 1;
    while (k-- > 0) {
      ++idx[k];
      coff += ctx.chunk_strides[k];
      roff += ctx.result_strides[k];
      if (idx[k] < o.counts[k]) break;
      coff -= ctx.chunk_strides[k] * idx[k];
      roff -= ctx.result_strides[k] * idx[k];
      idx[k] = 0;
    }
  }
  return {};
}

Result<void> copy_strided_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyContext& ctx) {
  if (ctx.unit_stride) return copy_rows_from(chunk, origin, ctx);
  const uint64_t E = ctx.element_size;
  const size_t n = ctx.dims.size();
  if (n == 0 || E == 0 || ctx.out_len == 0) return copy_rows_from(chunk, origin, ctx);
  if (origin.size() < n) return err(Hdf5Error::InvalidData("chunk location has fewer offsets than the dataset has axes"));
  // per axis: (position in the chunk, index in the result) of every selected position inside the chunk
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> lists(n);
  for (size_t d = 0; d < n; ++d) {
    const uint64_t h = origin[d];
    const auto& a = ctx.axes[d];
    uint64_t p = a.start;
    if (p < h) {
      const uint64_t steps = (h - p + a.step - 1) / a.step;
      uint64_t moved;
      if (__builtin_mul_overflow(steps, a.step, &moved) || __builtin_add_overflow(p, moved, &p)) return {};
    }
    uint64_t chunk_end;
    if (__builtin_add_overflow(h, ctx.chunk[d], &chunk_end)) chunk_end = UINT64_MAX;
    const uint64_t limit = std::min({ctx.dims[d], chunk_end, a.end});
    for (; p < limit; ) {
      lists[d].emplace_back(p - h, (p - a.start) / a.step);
      if (__builtin_add_overflow(p, a.step, &p)) break;
    }
    if (lists[d].empty()) return {};
  }
  std::vector<size_t> idx(n, 0);
  for (;;) {
    uint64_t coff = 0, roff = 0;
    for (size_t d = 0; d < n; ++d) {
      coff += ctx.chunk_strides[d] * lists[d][idx[d]].first;
      roff += ctx.result_strides[d] * lists[d][idx[d]].second;
    }
    const uint64_t cb = coff * E, rb = roff * E;
    if (rb <= ctx.out_len && E <= ctx.out_len - rb) {
      if (cb <= chunk.size() && E <= chunk.size() - cb) {
        std::memcpy(ctx.out + rb, chunk.data() + cb, E);
      } else {
        (void)copy_chunk_range(chunk, cb, E, ctx.out + rb, ctx);
      }
    }
    size_t k = n;
    while (k-- > 0) {
      if (++idx[k] < lists[k].size()) break;
      idx[k] = 0;
      if (k == 0) return {};
    }
  }
}

Result<void> copy_chunk_rows(const ChunkLocation& location, const SliceCopyContext& ctx) {
  ASSIGN_OR_RETURN(const SharedBytes bytes, decoded_chunk(location, ctx));
  return copy_rows_from(*bytes, location.offsets, ctx);
}

Result<void> copy_chunk_strided(const ChunkLocation& location, const SliceCopyContext& ctx) {
  ASSIGN_OR_RETURN(const SharedBytes bytes, decoded_chunk(location, ctx));
  return copy_strided_from(*bytes, location.offsets, ctx);
}

}  // namespace hdf5
